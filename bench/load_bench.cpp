// load_bench: a 2 MB job streamed to the simulated MCU at 500000 baud,
// first on an unloaded device, then while the device holds 2,000 open
// connections: idle keep-alive HTTP connections on the API port, and on the
// status port as many as its cap allows, half idle HTTP, half WebSocket
// clients. Meanwhile a second client polls "/process/status". Prints the
// packets lost, the loaded stream rate as a ratio to the unloaded one, the
// poll's 99th-percentile latency, and how much the daemon's resident memory
// grew while it held the connections and streamed (relative to its size
// once all were open; the cost of opening them is printed apart).
// Last line:
// load_bench conns=N lost_packets=L stream_ratio_vs_unloaded=S status_p99_ms=P rss_growth_fraction=F
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"
#include "sim/sim_ws_client.h"
#include "util/fileutil.h"
#include "util/md5.h"

namespace {

using namespace std::chrono_literals;

constexpr int k_total_conns = 2000;
constexpr int k_status_cap = 64;

// An idle keep-alive HTTP connection that sends one request now and then.
struct idle_conn {
    int fd = -1;
    bool ask(int port, const std::string& target) {
        if (fd < 0) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return drop();
        }
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return drop();
        // One short reply: its header and a body of a few bytes.
        std::string in;
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        for (;;) {
            if (poll(&p, 1, 10000) <= 0) return drop();
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return drop();
            in.append(buf, static_cast<size_t>(n));
            size_t head = in.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            size_t cl = in.find("Content-Length: ");
            size_t want = cl == std::string::npos ? 0 : strtoul(in.c_str() + cl + 16, nullptr, 10);
            if (in.size() >= head + 4 + want) return true;
        }
    }
    bool drop() {
        if (fd >= 0) close(fd);
        fd = -1;
        return false;
    }
    ~idle_conn() { drop(); }
};

long rss_kb(pid_t pid) { return proc_status_field(pid, "VmRSS"); }

Json::Value run_job(sim_driver& sim, const std::string& job, size_t nth) {
    write_file_atomic(sim.root() + "/overlay/work/recv.gcode", job);
    sim.command("fsm ready");
    sim.command("fsm start");
    Json::Value end;
    auto until = std::chrono::steady_clock::now() + 600s;
    while (std::chrono::steady_clock::now() < until) {
        size_t seen = 0;
        for (auto& ev : sim.events()) {
            if (ev["event"].asString() == "job_end" && ++seen == nth) return ev;
        }
        std::this_thread::sleep_for(100ms);
    }
    return end;
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 2u * 1024 * 1024;
    const std::string job = job_text(size, 11);
    const std::string job_md5 = md5_hex(job.data(), job.size());

    // This process holds as many descriptors as the daemon.
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    scratch_dir dir("qrlo_load_bench");
    sim_driver sim(QRLO_SIM_BINARY, dir.path(), 1.0);
    sim.set_stdout_file(dir.path() + "/stdout.txt");
    if (!bench_sim_ready(sim)) return 1;
    sim.command("mcu pace on");
    sim.command("mcu quiet 100");

    Json::Value unloaded = run_job(sim, job, 1);
    if (unloaded.isNull() || !sim.wait_state("mode=0", 60s)) {
        fprintf(stderr, "unloaded job did not end\n");
        return 1;
    }
    const double rate0 = unloaded["bytes"].asDouble() / unloaded["duration_s"].asDouble();
    printf("unloaded: %.0f bytes/s, lost %d, %s\n", rate0, unloaded["lost"].asInt(),
           unloaded["md5"].asString() == job_md5 ? "byte-exact" : "MD5 MISMATCH");

    const long rss_before = rss_kb(sim.pid());
    // The status port: as many as its cap allows, half idle HTTP, half
    // WebSocket; the rest on the API port.
    std::vector<idle_conn> status_http(k_status_cap / 2);
    int held_status = 0;
    for (auto& c : status_http) held_status += c.ask(sim.ws_port(), "/rest");
    std::vector<std::unique_ptr<ws_client>> ws;
    for (int i = 0; i < k_status_cap / 2; ++i) {
        ws.push_back(std::make_unique<ws_client>(sim.ws_port()));
        held_status += ws.back()->connected();
    }
    std::vector<idle_conn> api(k_total_conns - k_status_cap);
    int held_api = 0;
    for (auto& c : api) held_api += c.ask(sim.http_port(), "/device/heartbeat");
    const long rss_open = rss_kb(sim.pid());
    printf("connections: %d on the API port, %d on the status port; daemon RSS %ld kB before, %ld kB "
           "with them open (%.1f kB each)\n",
           held_api, held_status, rss_before, rss_open,
           static_cast<double>(rss_open - rss_before) / std::max(1, held_api + held_status));

    // Idle connections end after 60 s without a request: each asks again
    // every 20 s, so all stay open through the job.
    std::atomic<bool> done{false};
    std::thread keeper([&] {
        auto next = std::chrono::steady_clock::now() + 20s;
        while (!done) {
            std::this_thread::sleep_for(100ms);
            if (std::chrono::steady_clock::now() < next) continue;
            for (auto& c : api) c.ask(sim.http_port(), "/device/heartbeat");
            for (auto& c : status_http) c.ask(sim.ws_port(), "/rest");
            next = std::chrono::steady_clock::now() + 20s;
        }
    });
    std::vector<double> latencies_ms;
    std::thread poller([&] {
        http_client c(sim.http_port());
        while (!done) {
            auto t0 = std::chrono::steady_clock::now();
            http_reply r = c.request("GET", "/process/status");
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (r.status == 200) latencies_ms.push_back(ms);
            std::this_thread::sleep_for(20ms);
        }
    });

    Json::Value loaded = run_job(sim, job, 2);
    done = true;
    poller.join();
    keeper.join();
    if (loaded.isNull()) {
        fprintf(stderr, "loaded job did not end\n");
        return 1;
    }
    const long rss_end = rss_kb(sim.pid());
    int still_open = 0;
    for (auto& c : api) still_open += c.fd >= 0;
    for (auto& c : status_http) still_open += c.fd >= 0;
    for (auto& c : ws) still_open += c->connected();

    const double rate1 = loaded["bytes"].asDouble() / loaded["duration_s"].asDouble();
    const bool exact = loaded["md5"].asString() == job_md5;
    const int lost = loaded["lost"].asInt() + loaded["duplicated"].asInt() + loaded["damaged"].asInt() +
                     (exact ? 0 : 1);
    std::sort(latencies_ms.begin(), latencies_ms.end());
    double p99 = latencies_ms.empty() ? -1 : latencies_ms[latencies_ms.size() * 99 / 100];
    double p50 = latencies_ms.empty() ? -1 : latencies_ms[latencies_ms.size() / 2];
    printf("loaded: %.0f bytes/s, %s, %d connections still open at the end\n", rate1,
           exact ? "byte-exact" : "MD5 MISMATCH", still_open);
    printf("status polls: %zu, p50 %.2f ms, p99 %.2f ms\n", latencies_ms.size(), p50, p99);
    printf("daemon RSS: %ld kB with the connections open, %ld kB after the loaded job\n", rss_open, rss_end);
    printf("load_bench conns=%d lost_packets=%d stream_ratio_vs_unloaded=%.4f status_p99_ms=%.2f "
           "rss_growth_fraction=%.4f\n",
           held_api + held_status, lost, rate1 / rate0, p99,
           static_cast<double>(rss_end - rss_open) / static_cast<double>(rss_open));
    sim.send("quit");
    sim.wait_exit();
    return lost == 0 ? 0 : 1;
}
