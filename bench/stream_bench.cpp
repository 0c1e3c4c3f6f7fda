// stream_bench: a job of at least 2 MB streamed to the simulated MCU with
// its line paced at 500000 baud. Prints the payload rate, its ratio to the
// line-rate limit (49,326 payload bytes/s for full packets: 518 frame bytes
// plus the 1-byte acknowledgement at 20 us per byte), the host turnaround
// (acknowledgement written until the next frame's first byte arrives) and
// the CPU of the daemon's threads while streaming.
// Last line: stream_bench ratio=R turnaround_p50_us=A turnaround_p99_us=B cpu_pct=C
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/bench_util.h"
#include "sim/sim_driver.h"
#include "util/fileutil.h"
#include "util/md5.h"

// The floor of this machine: the same turnaround with a host that does
// nothing but answer each acknowledgement with a 518-byte write from the
// thread that read it (no dispatch, no second thread), over a pty pair.
static void pty_floor(double& p50, double& p99) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m);
    unlockpt(m);
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(s, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;
    tcsetattr(s, TCSANOW, &t);
    constexpr int k_rounds = 300;
    std::thread host([&] {
        char b[600] = {0};
        for (int i = 0; i < k_rounds; ++i) {
            if (read(s, b, 1) <= 0) break;
            if (write(s, b, 518) != 518) break;
        }
    });
    std::vector<double> lat;
    char buf[1024];
    for (int i = 0; i < k_rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(10360));
        auto t0 = std::chrono::steady_clock::now();
        if (write(m, "\xB0", 1) != 1) break;
        size_t got = 0;
        bool first = true;
        while (got < 518) {
            ssize_t n = read(m, buf, sizeof buf);
            if (n <= 0) break;
            if (first) {
                lat.push_back(std::chrono::duration<double, std::micro>(
                                  std::chrono::steady_clock::now() - t0).count());
                first = false;
            }
            got += static_cast<size_t>(n);
        }
    }
    host.join();
    close(s);
    close(m);
    std::sort(lat.begin(), lat.end());
    p50 = lat.empty() ? 0 : lat[lat.size() / 2];
    p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
}

int main(int argc, char** argv) {
    size_t size = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 2u * 1024 * 1024;
    scratch_dir dir("qrlo_stream_bench");
    sim_driver sim(QRLO_SIM_BINARY, dir.path(), 1.0);
    sim.set_stdout_file(dir.path() + "/stdout.txt");
    if (!sim.start()) {
        fprintf(stderr, "simulator did not start\n%s", sim.stderr_text().c_str());
        return 1;
    }
    if (!sim.wait_state("mode=0", std::chrono::seconds(30))) {
        fprintf(stderr, "device did not become idle\n");
        return 1;
    }
    // The init mode's run handler may still be in its two-second pause.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    sim.command("mcu pace on");

    std::string job;
    unsigned x = 7;
    while (job.size() < size) {
        x = x * 1103515245u + 12345u;
        job += "G1 X" + std::to_string(x % 40000) + " Y" + std::to_string((x >> 7) % 40000) +
               " S" + std::to_string((x >> 3) % 1000) + "\n";
    }
    job.resize(size);
    write_file_atomic(dir.path() + "/overlay/work/recv.gcode", job);
    sim.command("fsm ready");

    double cpu0 = daemon_cpu_seconds(sim.pid());
    auto t0 = std::chrono::steady_clock::now();
    sim.command("fsm start");
    Json::Value end;
    if (!sim.wait_event_named("job_end", std::chrono::seconds(600), &end)) {
        fprintf(stderr, "job did not end\n");
        return 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = daemon_cpu_seconds(sim.pid()) - cpu0;

    double floor50 = 0, floor99 = 0;
    pty_floor(floor50, floor99);

    const double limit = 512.0 / (519 * 20e-6);
    double bytes = end["bytes"].asDouble();
    double rate = bytes / end["duration_s"].asDouble();
    bool exact = end["md5"].asString() == md5_hex(job.data(), job.size());
    printf("job: %.0f bytes in %u packets, %s\n", bytes, end["packets"].asUInt(),
           exact ? "byte-exact" : "MD5 MISMATCH");
    printf("payload rate: %.0f bytes/s (line-rate limit %.0f bytes/s)\n", rate, limit);
    printf("turnaround: p50 %.1f us, p99 %.1f us, max %.1f us\n",
           end["turnaround_p50_us"].asDouble(), end["turnaround_p99_us"].asDouble(),
           end["turnaround_max_us"].asDouble());
    printf("pty floor of this machine (bare host answering at once): p50 %.1f us, p99 %.1f us\n",
           floor50, floor99);
    printf("daemon CPU: %.2f s over %.1f s\n", cpu, wall);
    printf("stream_bench ratio=%.4f turnaround_p50_us=%.1f turnaround_p99_us=%.1f cpu_pct=%.2f\n",
           rate / limit, end["turnaround_p50_us"].asDouble(), end["turnaround_p99_us"].asDouble(),
           100.0 * cpu / wall);
    if (!exact) {
        for (auto& ev : sim.events()) {
            std::string e = ev["event"].asString();
            if (e == "packet" || e == "reply" || e == "job_start" || e == "job_end" || e == "stdin")
                printf("%s\n", ev.toStyledString().c_str());
        }
        std::string out = sim.stdout_text();
        printf("%s\n", out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    }
    sim.send("quit");
    sim.wait_exit();
    return exact ? 0 : 1;
}
