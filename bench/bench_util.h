// Helpers of the benchmarks: a settled simulator, job texts, and CPU time
// of a process's threads from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <chrono>
#include <string>

#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"

// Calls fn(task_dir) for each thread of `pid` whose name does not start
// with "sim_": the daemon's own threads inside qrlo_sim.
template <class Fn>
void for_each_daemon_thread(pid_t pid, Fn&& fn) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = task_dir + "/" + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("sim_", 0) == 0) continue;
        fn(base);
    }
    closedir(d);
}

// CPU seconds of the daemon's threads, from the scheduler's nanosecond
// run-time counts (schedstat), which are exact where the tick-sampled utime
// and stime are not.
inline double daemon_cpu_seconds(pid_t pid) {
    unsigned long long ns = 0;
    for_each_daemon_thread(pid, [&](const std::string& base) {
        std::ifstream stat(base + "/schedstat");
        unsigned long long run = 0;
        if (stat >> run) ns += run;
    });
    return static_cast<double>(ns) / 1e9;
}

// CPU seconds of each of the daemon's threads, by name (threads of the same
// name are added up).
inline std::map<std::string, double> daemon_cpu_by_thread(pid_t pid) {
    std::map<std::string, double> out;
    for_each_daemon_thread(pid, [&](const std::string& base) {
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream stat(base + "/schedstat");
        unsigned long long run = 0;
        if (stat >> run) out[name] += static_cast<double>(run) / 1e9;
    });
    return out;
}

// Voluntary context switches of the daemon's threads.
inline long daemon_voluntary_switches(pid_t pid) {
    long total = 0;
    for_each_daemon_thread(pid, [&](const std::string& base) {
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += atol(line.c_str() + 24);
        }
    });
    return total;
}

// A field of /proc/PID/status ("VmHWM", "voluntary_ctxt_switches"), as a number.
inline long proc_status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

// Starts the simulator and waits until it is idle past its start-up's head
// query (the idle run handler shows idle again after "/process/start");
// false, after printing why, when it did not start.
inline bool bench_sim_ready(sim_driver& sim, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (!sim.start() || !sim.wait_state("mode=0", timeout)) {
        fprintf(stderr, "simulator did not start\n%s", sim.stderr_text().c_str());
        return false;
    }
    http_get(sim.http_port(), "/process/start");
    sim.wait_state("status_btn=4", timeout);
    return true;
}

// G-code-like text of exactly n bytes, the same for the same seed.
inline std::string job_text(size_t n, unsigned seed) {
    std::string s;
    s.reserve(n + 64);
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "G1 X" + std::to_string(x % 40000) + " Y" + std::to_string((x >> 7) % 40000) + " S" +
             std::to_string((x >> 3) % 1000) + "\n";
    }
    s.resize(n);
    return s;
}
