// idle_bench: qrlo_sim idle (no job, no client) for 60 s at real time: the
// CPU of the daemon's threads as a percentage of one core and their
// voluntary context switches per second (from /proc/PID/task/*/status).
// Last line: idle_bench cpu_pct=C wakeups_per_s=W
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/bench_util.h"
#include "sim/sim_driver.h"

// What a bare thread that only sleeps 10 ms at a time costs on this
// machine, as a percentage of one core: the floor under the button
// monitor's sampling.
static double sleep_loop_floor_pct() {
    auto run_ns = [] {
        std::ifstream f("/proc/thread-self/schedstat");
        unsigned long long r = 0;
        f >> r;
        return r;
    };
    double pct = 0;
    std::thread t([&] {
        auto r0 = run_ns();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pct = 100.0 * static_cast<double>(run_ns() - r0) / 1e9 / wall;
    });
    t.join();
    return pct;
}

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    scratch_dir dir("qrlo_idle_bench");
    sim_driver sim(QRLO_SIM_BINARY, dir.path(), 1.0);
    sim.set_stdout_file(dir.path() + "/stdout.txt");
    if (!sim.start()) {
        fprintf(stderr, "simulator did not start\n%s", sim.stderr_text().c_str());
        return 1;
    }
    // Past the start-up exchange and the init mode's two-second pause.
    if (!sim.wait_state("mode=0", std::chrono::seconds(30))) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));

    double cpu0 = daemon_cpu_seconds(sim.pid());
    long sw0 = daemon_voluntary_switches(sim.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = daemon_cpu_seconds(sim.pid()) - cpu0;
    long sw = daemon_voluntary_switches(sim.pid()) - sw0;

    printf("idle for %.1f s: daemon CPU %.3f s, %ld voluntary context switches\n", wall, cpu, sw);
    printf("floor of this machine: a bare 100 Hz sleep loop costs %.3f%% of a core\n",
           sleep_loop_floor_pct());
    printf("idle_bench cpu_pct=%.3f wakeups_per_s=%.1f\n", 100.0 * cpu / wall, sw / wall);
    sim.send("quit");
    sim.wait_exit();
    return 0;
}
