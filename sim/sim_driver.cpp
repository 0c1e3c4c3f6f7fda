#include "sim/sim_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

scratch_dir::scratch_dir(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

scratch_dir::~scratch_dir() {
    if (path_.size() > 5 && path_.compare(0, 5, "/tmp/") == 0) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

sim_driver::sim_driver(std::string binary, std::string root, double time_scale)
    : binary_(std::move(binary)), root_(std::move(root)), time_scale_(time_scale) {}

sim_driver::~sim_driver() {
    if (pid_ > 0 && exit_status_ < 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void sim_driver::reader(int fd, std::string* sink) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            sink->append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
    }
    close(fd);
}

bool sim_driver::start(ms timeout, int http_port, int ws_port) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char scale[32];
    snprintf(scale, sizeof scale, "%g", time_scale_);
    std::vector<std::string> args = {binary_,       "--root",      root_,
                                     "--http-port", std::to_string(http_port),
                                     "--ws-port",   std::to_string(ws_port),
                                     "--time-scale", scale};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, binary_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return false;
    }
    stdin_fd_ = in[1];
    out_thread_ = std::thread(&sim_driver::reader, this, out[0], &out_);
    err_thread_ = std::thread(&sim_driver::reader, this, err[0], &err_);

    std::unique_lock<std::mutex> lk(mtx_);
    bool ok = cv_.wait_for(lk, timeout, [&] { return out_.find("ready http=") != std::string::npos; });
    if (!ok) return false;
    auto pos = out_.find("ready http=");
    if (sscanf(out_.c_str() + pos, "ready http=%d ws=%d", &http_port_, &ws_port_) != 2) return false;
    return true;
}

void sim_driver::send(const std::string& line) {
    std::string l = line + "\n";
    ssize_t n = write(stdin_fd_, l.data(), l.size());
    (void)n;
}

std::string sim_driver::command(const std::string& line, ms timeout) {
    size_t from;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        from = err_.size();
    }
    send(line);
    std::unique_lock<std::mutex> lk(mtx_);
    std::string reply;
    cv_.wait_for(lk, timeout, [&] {
        size_t p = err_.find("sim: ", from);
        if (p == std::string::npos) return false;
        size_t e = err_.find('\n', p);
        if (e == std::string::npos) return false;
        reply = err_.substr(p, e - p);
        return true;
    });
    return reply;
}

std::string sim_driver::stdout_text() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return out_;
}

std::string sim_driver::stderr_text() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return err_;
}

size_t sim_driver::stdout_size() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return out_.size();
}

bool sim_driver::wait_stdout(const std::string& needle, ms timeout, size_t from) {
    std::unique_lock<std::mutex> lk(mtx_);
    return cv_.wait_for(lk, timeout, [&] { return out_.find(needle, from) != std::string::npos; });
}

std::vector<Json::Value> sim_driver::events() const {
    std::vector<Json::Value> out;
    std::ifstream in(root_ + "/sim/events.jsonl");
    std::string line;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errs;
        if (reader->parse(line.data(), line.data() + line.size(), &v, &errs)) out.push_back(v);
    }
    return out;
}

bool sim_driver::wait_event(const std::function<bool(const Json::Value&)>& pred, ms timeout,
                            Json::Value* out) const {
    return wait_until(
        [&] {
            for (const auto& ev : events()) {
                if (pred(ev)) {
                    if (out) *out = ev;
                    return true;
                }
            }
            return false;
        },
        timeout);
}

bool sim_driver::wait_event_named(const std::string& name, ms timeout, Json::Value* out) const {
    return wait_event([&](const Json::Value& ev) { return ev["event"].asString() == name; },
                      timeout, out);
}

int sim_driver::wait_exit(ms timeout) {
    if (exit_status_ >= 0) return exit_status_;
    if (pid_ <= 0) return -1;
    bool done = wait_until(
        [&] {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exit_status_ = st;
                return true;
            }
            return false;
        },
        timeout);
    return done ? exit_status_ : -1;
}

int sim_driver::signal_and_wait(int sig, ms timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    return wait_exit(timeout);
}
