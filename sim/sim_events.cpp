/*
 * Keeps one event-log descriptor for the whole process: sim_events_open installs a newly opened
 * append-only file and closes the one it replaces, and sim_event stamps each object with the time
 * since static initialisation and writes it as a single compact line. Until a log is opened,
 * events are dropped.
 */
#include "sim/sim_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {
std::atomic<int> g_events_fd{-1};
const auto g_start = std::chrono::steady_clock::now();
}  // namespace

bool sim_events_open(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    int old = g_events_fd.exchange(fd);
    if (old >= 0) close(old);
    return true;
}

Json::Value sim_event_object(const char* name) {
    Json::Value ev(Json::objectValue);
    ev["event"] = name;
    return ev;
}

void sim_event(Json::Value event) {
    int fd = g_events_fd.load();
    if (fd < 0) return;
    // Microseconds divided by 1000.0 keep sub-millisecond resolution: 1234567 µs gives t_ms
    // 1234.567.
    auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - g_start)
                  .count() /
              1000.0;
    event["t_ms"] = ms;
    Json::StreamWriterBuilder wb;
    // Empty indentation puts the whole object on one line, so each event is exactly one line of
    // the file.
    wb["indentation"] = "";
    wb["emitUTF8"] = true;
    std::string line = Json::writeString(wb, event);
    line += '\n';
    // One write per line: O_APPEND keeps lines from several threads whole.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
}
