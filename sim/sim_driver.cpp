/*
 * scratch_dir creates and removes a temporary root. sim_driver spawns the simulator with stdin,
 * stdout and stderr on pipes, and two reader threads append the output into out_ and err_ under
 * mtx_, waking cv_. command writes one line and waits for the next complete "sim: " line on
 * stderr. Events come from root/sim/events.jsonl, parsed incrementally under events_mtx_.
 */
#include "sim/sim_driver.h"

#include "util/fileutil.h"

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
    // If mkdtemp fails, path_ stays empty.
    if (mkdtemp(buf.data())) path_ = buf.data();
}

scratch_dir::~scratch_dir() {
    // Only paths under "/tmp/" with something after it are removed, so an empty path removes
    // nothing.
    if (path_.size() > 5 && path_.compare(0, 5, "/tmp/") == 0) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The condition is polled every 5 ms. It is checked once more before the deadline test, so
        // a true condition is never reported as a timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

sim_driver::sim_driver(std::string binary, std::string root, double time_scale,
                       std::vector<std::string> extra_args)
    : binary_(std::move(binary)),
      root_(std::move(root)),
      time_scale_(time_scale),
      extra_args_(std::move(extra_args)) {}

sim_driver::~sim_driver() {
    // The child is killed only if it has not yet been reaped. The reader threads then see end of
    // file and can be joined.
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
    // O_CLOEXEC keeps the parent's pipe ends out of the child. dup2 onto 0, 1 and 2 clears the
    // flag on those copies.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (stdout_file_.empty()) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, stdout_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    }
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char scale[32];
    // %g writes 0.01 as "0.01".
    snprintf(scale, sizeof scale, "%g", time_scale_);
    std::vector<std::string> args = {binary_,       "--root",      root_,
                                     "--http-port", std::to_string(http_port),
                                     "--ws-port",   std::to_string(ws_port),
                                     "--time-scale", scale};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, binary_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so the readers get end of file once the child exits.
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

    // With port 0 the simulator picks its own ports, and the real ones are read back from the
    // ready line.
    if (!wait_stdout("ready http=", timeout)) return false;
    std::string text = stdout_text();
    auto pos = text.find("ready http=");
    return sscanf(text.c_str() + pos, "ready http=%d ws=%d", &http_port_, &ws_port_) == 2;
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
        // Only stderr written after this offset counts, so earlier replies are not mistaken for
        // this one. On timeout, reply stays empty.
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

bool sim_driver::wait_state(const std::string& needle, ms timeout) {
    // Each poll sends a fresh "state" command, at most every 5 ms.
    return wait_until([&] { return command("state").find(needle) != std::string::npos; }, timeout);
}

std::string sim_driver::stdout_text() const {
    if (!stdout_file_.empty()) {
        std::string s;
        // In file mode, every call rereads the whole file.
        read_whole_file(stdout_file_, s);
        return s;
    }
    std::lock_guard<std::mutex> lk(mtx_);
    return out_;
}

std::string sim_driver::stderr_text() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return err_;
}

size_t sim_driver::stdout_size() const {
    if (!stdout_file_.empty()) return stdout_text().size();
    std::lock_guard<std::mutex> lk(mtx_);
    return out_.size();
}

bool sim_driver::wait_stdout(const std::string& needle, ms timeout, size_t from) {
    if (!stdout_file_.empty()) {
        return wait_until([&] { return stdout_text().find(needle, from) != std::string::npos; },
                          timeout);
    }
    std::unique_lock<std::mutex> lk(mtx_);
    return cv_.wait_for(lk, timeout, [&] { return out_.find(needle, from) != std::string::npos; });
}

std::vector<Json::Value> sim_driver::events() const {
    std::lock_guard<std::mutex> lk(events_mtx_);
    refresh_events();
    return events_;
}

void sim_driver::refresh_events() const {
    std::ifstream in(root_ + "/sim/events.jsonl", std::ios::binary);
    if (in) {
        // Reading resumes at the first byte after the last complete line.
        in.seekg(static_cast<std::streamoff>(events_offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Json::CharReaderBuilder rb;
        std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
        size_t pos = 0;
        for (;;) {
            size_t nl = chunk.find('\n', pos);
            if (nl == std::string::npos) break;  // a line still being written
            Json::Value v;
            std::string errs;
            // A line that fails to parse is dropped, but its bytes are still counted as consumed.
            if (reader->parse(chunk.data() + pos, chunk.data() + nl, &v, &errs)) {
                events_.push_back(std::move(v));
            }
            pos = nl + 1;
        }
        events_offset_ += pos;
    }
}

bool sim_driver::wait_event(const std::function<bool(const Json::Value&)>& pred, ms timeout,
                            Json::Value* out) const {
    // scanned survives across polls, so each event is tested once. The scan starts at the first
    // event in the log, so events from before the call can match.
    size_t scanned = 0;
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> lk(events_mtx_);
            refresh_events();
            for (; scanned < events_.size(); ++scanned) {
                if (pred(events_[scanned])) {
                    if (out) *out = events_[scanned];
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
                // The status is cached, so later calls return at once and the destructor does not
                // kill a reaped process.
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
