// Helpers of the benchmarks: CPU time of a process's threads from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// CPU seconds (user + system) of the threads of `pid` whose name does not
// start with "sim_" (the daemon's own threads inside qrlo_sim).
inline double daemon_cpu_seconds(pid_t pid) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return 0.0;
    long ticks = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = task_dir + "/" + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("sim_", 0) == 0) continue;
        std::ifstream stat(base + "/stat");
        std::string line;
        std::getline(stat, line);
        auto rp = line.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream rest(line.substr(rp + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = atol(field.c_str());
            if (i == 15) stime = atol(field.c_str());
        }
        ticks += utime + stime;
    }
    closedir(d);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
