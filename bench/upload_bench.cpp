// upload_bench: a 256 MiB job uploaded whole over loopback to qrlo_sim.
// Prints the upload throughput and its ratio to md5sum over the same file
// (measured in the same run), the daemon's peak resident memory growth
// (VmHWM) over the upload as a fraction of the body size, and the p99
// latency of "/process/status" while 500 idle keep-alive connections are
// open.
// Last line: upload_bench ratio=R rss_growth_fraction=F status_p99_ms=H
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"
#include "util/fileutil.h"
#include "util/runner.h"

int main(int argc, char** argv) {
    // The first argument sets the job size in MiB (default 256) and the second sets the number of
    // idle connections (default 500); atoi reads non-numeric text as 0.
    size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 256;
    int idle_connections = argc > 2 ? atoi(argv[2]) : 500;
    scratch_dir dir("qrlo_upload_bench");
    const std::string job = dir.path() + "/job.gcode";

    // G-code-like text.
    {
        int fd = open(job.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::mt19937 rng(1);
        std::string block;
        // Random G1 lines are appended until the block holds at least 1 MiB; the resize below cuts
        // the last line, so each write is exactly 1 MiB.
        while (block.size() < (1 << 20)) {
            block += "G1 X" + std::to_string(rng() % 40000) + " Y" + std::to_string(rng() % 40000) +
                     " S" + std::to_string(rng() % 1000) + "\n";
        }
        block.resize(1 << 20);
        for (size_t i = 0; i < mib; ++i) {
            // One byte changes per MiB written, and the changes accumulate in the reused block:
            // block 3 gets '3' at offset 3.
            block[i % block.size()] = static_cast<char>('0' + i % 10);
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
        }
        close(fd);
    }
    // This matches the file's size, because every write above was exactly 1 MiB.
    const double bytes = static_cast<double>(mib) * 1048576.0;
    auto seconds_of = [](auto&& fn) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    std::string digest;
    run_argv({"md5sum", job}, 0);  // warm the cache
    double md5sum_s = seconds_of([&] { digest = run_argv({"md5sum", job}, 32).output; });
    for (auto& c : digest) c = static_cast<char>(toupper(c));

    sim_driver sim(QRLO_SIM_BINARY, dir.path() + "/root", 1.0);
    sim.set_stdout_file(dir.path() + "/stdout.txt");
    if (!sim.start() || !sim.wait_state("mode=0", std::chrono::seconds(30))) {
        fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    // VmHWM is the daemon's peak resident size in kB, so the difference is how far the upload
    // raised that peak, and zero if it never passed the earlier one.
    long hwm_before = proc_status_field(sim.pid(), "VmHWM");
    http_reply reply;
    double upload_s = seconds_of([&] {
        http_client client(sim.http_port());
        reply = client.upload_file("/process/upload?md5=" + digest, job);
    });
    long hwm_after = proc_status_field(sim.pid(), "VmHWM");
    // The body must contain "\"code\" : 0" with exactly this spacing; any other JSON layout counts
    // as a failure.
    bool ok = reply.status == 200 && reply.body.find("\"code\" : 0") != std::string::npos;

    // 500 idle keep-alive connections, then status requests on another one.
    std::vector<std::unique_ptr<http_client>> idle;
    for (int i = 0; i < idle_connections; ++i) {
        idle.push_back(std::make_unique<http_client>(sim.http_port()));
        // One request per connection makes sure each one is open and kept alive before the status
        // requests are timed.
        idle.back()->request("GET", "/device/heartbeat");
    }
    std::vector<double> latency;
    http_client status(sim.http_port());
    // 1000 sorted samples put p50 at index 500 and p99 at index 990.
    for (int i = 0; i < 1000; ++i) {
        double s = seconds_of([&] { status.request("GET", "/process/status"); });
        latency.push_back(s * 1000.0);
    }
    std::sort(latency.begin(), latency.end());
    int still_open = 0;
    // This counts the idle connections that still answer 200 after the timed requests.
    for (auto& c : idle) still_open += c->request("GET", "/device/heartbeat").status == 200;

    const double upload_rate = bytes / upload_s / 1048576.0;
    const double md5sum_rate = bytes / md5sum_s / 1048576.0;
    // The kB difference times 1024 is divided by the body size; for example, 2560 kB over 256 MiB
    // is 2621440 / 268435456 ≈ 0.0098.
    const double growth = static_cast<double>(hwm_after - hwm_before) * 1024.0 / bytes;
    printf("upload: %zu MiB in %.2f s, %.1f MiB/s, %s\n", mib, upload_s, upload_rate,
           ok ? "digest verified" : ("FAILED: " + reply.body).c_str());
    printf("md5sum of the same file: %.2f s, %.1f MiB/s\n", md5sum_s, md5sum_rate);
    printf("daemon VmHWM: %ld kB before, %ld kB after\n", hwm_before, hwm_after);
    printf("/process/status with %d idle keep-alive connections (%d still usable): p50 %.3f ms, p99 "
           "%.3f ms\n",
           idle_connections, still_open, latency[latency.size() / 2], latency[latency.size() * 99 / 100]);
    printf("upload_bench ratio=%.3f rss_growth_fraction=%.4f status_p99_ms=%.3f\n",
           upload_rate / md5sum_rate, growth, latency[latency.size() * 99 / 100]);
    // The idle connections are closed before the simulator is told to quit.
    idle.clear();
    sim.send("quit");
    sim.wait_exit();
    return ok ? 0 : 1;
}
