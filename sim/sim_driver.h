// Drives a qrlo_sim process from a test or a benchmark: starts it on a
// scratch root, waits for its ready line, sends standard-input commands,
// collects its output and reads its event log. Every wait is bounded.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A directory under /tmp that is removed (with everything in it) when the
// object goes.
class scratch_dir {
public:
    explicit scratch_dir(const char* prefix = "qrlo");
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class sim_driver {
public:
    using ms = std::chrono::milliseconds;

    sim_driver(std::string binary, std::string root, double time_scale = 0.01,
               std::vector<std::string> extra_args = {});
    ~sim_driver();
    sim_driver(const sim_driver&) = delete;
    sim_driver& operator=(const sim_driver&) = delete;

    // Sends the simulator's standard output to a file instead of a pipe
    // (benchmarks: no reader of ours wakes for every trace line). Call
    // before start().
    void set_stdout_file(std::string path) { stdout_file_ = std::move(path); }

    // Starts the simulator with ports 0 (or the given ones) and waits for
    // its ready line.
    bool start(ms timeout = ms(20000), int http_port = 0, int ws_port = 0);
    int http_port() const { return http_port_; }
    int ws_port() const { return ws_port_; }
    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }

    // Sends one line on standard input.
    void send(const std::string& line);
    // Sends a command and waits for the simulator's reply line ("sim: ...").
    std::string command(const std::string& line, ms timeout = ms(10000));
    // Asks "state" until its reply holds `needle` (for example "mode=0").
    bool wait_state(const std::string& needle, ms timeout = ms(20000));

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output holds `needle` at or after offset `from`.
    bool wait_stdout(const std::string& needle, ms timeout = ms(10000), size_t from = 0);
    size_t stdout_size() const;

    std::vector<Json::Value> events() const;
    // Waits for an event that satisfies pred; the match is stored in *out.
    bool wait_event(const std::function<bool(const Json::Value&)>& pred, ms timeout = ms(10000),
                    Json::Value* out = nullptr) const;
    bool wait_event_named(const std::string& name, ms timeout = ms(10000),
                          Json::Value* out = nullptr) const;

    // Sends a signal and waits for the process to end; returns the wait
    // status (as waitpid gives it) or -1 when it did not end in time.
    int signal_and_wait(int sig, ms timeout = ms(10000));
    // Waits for the process to end by itself.
    int wait_exit(ms timeout = ms(10000));

private:
    void reader(int fd, std::string* sink);
    // Parses what was added to the event log; events_mtx_ held.
    void refresh_events() const;

    std::string binary_;
    std::string root_;
    double time_scale_;
    std::vector<std::string> extra_args_;
    std::string stdout_file_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int http_port_ = 0;
    int ws_port_ = 0;
    int exit_status_ = -1;
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    // The event log is read incrementally: parsed events and the offset of
    // the first byte not yet parsed.
    mutable std::mutex events_mtx_;
    mutable std::vector<Json::Value> events_;
    mutable size_t events_offset_ = 0;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
};

// Wall-clock helper for bounded polling loops in tests.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
