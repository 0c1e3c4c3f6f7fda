// Helpers of the benchmarks: CPU time of a process's threads from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// CPU seconds of the threads of `pid` whose name does not start with "sim_"
// (the daemon's own threads inside qrlo_sim), from the scheduler's
// nanosecond run-time counts (/proc/PID/task/TID/schedstat), which are
// exact where the tick-sampled utime and stime are not.
inline double daemon_cpu_seconds(pid_t pid) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return 0.0;
    unsigned long long ns = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = task_dir + "/" + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("sim_", 0) == 0) continue;
        std::ifstream stat(base + "/schedstat");
        unsigned long long run = 0;
        if (stat >> run) ns += run;
    }
    closedir(d);
    return static_cast<double>(ns) / 1e9;
}

// Voluntary context switches of the daemon's threads of `pid` (as above).
inline long daemon_voluntary_switches(pid_t pid) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return 0;
    long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = task_dir + "/" + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("sim_", 0) == 0) continue;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += atol(line.c_str() + 24);
        }
    }
    closedir(d);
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
