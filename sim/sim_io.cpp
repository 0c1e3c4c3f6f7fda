/*
 * Simulates the board's sysfs files under a scratch root. sim_io_build seeds the GPIO, PWM and
 * register-dump files; sim_io_start records the root, starts a detached inotify watcher and
 * registers console commands. The daemon writes these files, and the watcher turns each
 * close-after-write on a PWM enable file, GPIO 113 or 38, or the dump file into an event;
 * log_light drops repeats through g_last. The commands drive inputs the other way: they rewrite
 * the button (GPIO 39) and lid (GPIO 40) value files and log the change. press and release also
 * wait on the button monitor's sample counter.
 */
#include "sim/sim_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "board/button.h"
#include "board/led.h"
#include "sim/sim_board.h"
#include "sim/sim_commands.h"
#include "sim/sim_events.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {

// Set once by sim_io_start before the watcher thread starts; every path helper builds on it.
std::string g_root;
std::mutex g_state_mtx;
// Value is the styled JSON of the last event logged for that light.
std::map<std::string, std::string> g_last;  // last logged state per light

// Every GPIO seeded at build time. The watcher watches only 38 and 113; the commands write 39 and
// 40.
const char* const k_gpios[] = {"38", "39", "40", "101", "113"};
const char* const k_channels[] = {"2", "3", "4"};

std::string gpio_dir(const std::string& n) { return g_root + "/sys/class/gpio/gpio" + n; }
std::string pwm_dir(const std::string& n) { return g_root + k_pwm_chip + "/pwm" + n; }

// Trims trailing newlines and spaces, so a file holding "1\n" compares equal to "1".
std::string read_value(const std::string& path) {
    std::string s;
    read_whole_file(path, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// GPIO values change in place, as sysfs values do: a reader that keeps the
// file open sees the new level (same length, so never a partial value).
void set_value(const std::string& path, const std::string& value) {
    // O_CREAT also recreates a value file that was removed, as "lid unreadable" does, when a later
    // lid command sets it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = value + "\n";
    ssize_t n = pwrite(fd, line.data(), line.size(), 0);
    (void)n;
    // The value is written from offset 0, then the file is cut to its length, so a shorter value
    // leaves no old bytes behind.
    if (ftruncate(fd, static_cast<off_t>(line.size())) != 0) {
    }
    close(fd);
}

const char* channel_name(const std::string& n) {
    // Any channel other than 2 or 3 is named blue.
    return n == "2" ? "red" : n == "3" ? "green" : "blue";
}

// Logs a light's state when it differs from the last one logged.
void log_light(const std::string& light, Json::Value ev) {
    // The whole styled object is the comparison key, so an event is skipped only if every member
    // matches. t_ms is added later by sim_event, so it never defeats the comparison.
    std::string key = ev.toStyledString();
    {
        std::lock_guard<std::mutex> lk(g_state_mtx);
        // On first sight operator[] gives an empty string, which never equals a serialised object,
        // so a light's first event is always logged.
        if (g_last[light] == key) return;
        g_last[light] = key;
    }
    // Written outside the lock, so a slow log write does not block other threads' deduplication.
    sim_event(std::move(ev));
}

void on_pwm_enable(const std::string& channel) {
    Json::Value ev = sim_event_object("light");
    ev["channel"] = channel_name(channel);
    ev["period"] = static_cast<Json::Int64>(atoll(read_value(pwm_dir(channel) + "/period").c_str()));
    ev["duty"] = static_cast<Json::Int64>(atoll(read_value(pwm_dir(channel) + "/duty_cycle").c_str()));
    ev["polarity"] = read_value(pwm_dir(channel) + "/polarity");
    ev["enable"] = atoi(read_value(pwm_dir(channel) + "/enable").c_str());
    // All four files are read when enable is closed. Period or duty written after enable show up
    // only with the next enable write.
    log_light(channel_name(channel), ev);
}

void on_register_write() {
    std::string v = read_value(g_root + k_sunxi_dump);
    Json::Value ev = sim_event_object("light");
    // rfind at position 0 is a prefix test.
    if (v.rfind("0x020000A0 ", 0) == 0) {
        ev["channel"] = "fill";
        // On only for that exact full line; any other value with the prefix logs as off.
        ev["on"] = v == "0x020000A0 0x00620000";
        log_light("fill", ev);
    } else {
        ev = sim_event_object("register");
        ev["write"] = v;
        // Other register writes are logged every time, without deduplication.
        sim_event(ev);
    }
}

void watcher() {
    pthread_setname_np(pthread_self(), "sim_io_watch");
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return;
    std::map<int, std::string> what;  // watch descriptor -> "pwm:N", "gpio:N", "dump"
    for (const char* c : k_channels) {
        // A watch on the directory reports the closed file's name in the event, which the loop
        // matches against enable, value or write.
        int wd = inotify_add_watch(fd, pwm_dir(c).c_str(), IN_CLOSE_WRITE);
        if (wd >= 0) what[wd] = std::string("pwm:") + c;
    }
    for (const char* g : {"38", "113"}) {
        int wd = inotify_add_watch(fd, gpio_dir(g).c_str(), IN_CLOSE_WRITE);
        if (wd >= 0) what[wd] = std::string("gpio:") + g;
    }
    int wd = inotify_add_watch(fd, (g_root + "/sys/class/sunxi_dump").c_str(), IN_CLOSE_WRITE);
    if (wd >= 0) what[wd] = "dump";

    // Aligned so the records can be read in place as inotify_event.
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file or an error other than EINTR ends the thread; no further light events are
        // logged after that.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            // Records vary in length: each is the header plus len bytes of name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            std::string name = ev->len ? ev->name : "";
            // An unknown descriptor, such as -1 on a queue overflow, maps to an empty kind and
            // matches no branch.
            const std::string& kind = what[ev->wd];
            if (kind.rfind("pwm:", 0) == 0 && name == "enable") {
                on_pwm_enable(kind.substr(4));
            } else if (kind == "gpio:113" && name == "value") {
                Json::Value e = sim_event_object("light");
                e["channel"] = "pointer";
                e["on"] = read_value(gpio_dir("113") + "/value") == "1";
                log_light("pointer", e);
            } else if (kind == "gpio:38" && name == "value") {
                Json::Value e = sim_event_object("lightburn_line");
                e["value"] = atoi(read_value(gpio_dir("38") + "/value").c_str());
                log_light("gpio38", e);
            } else if (kind == "dump" && name == "write") {
                on_register_write();
            }
        }
    }
}

void set_button(int level) {
    set_value(gpio_dir("39") + "/value", std::to_string(level));
    Json::Value ev = sim_event_object("button");
    ev["level"] = level;
    sim_event(ev);
}

// Waits until the button monitor has taken n more samples, or has taken
// none for two seconds (it does not sample in LightBurn mode).
void wait_button_samples(uint64_t n) {
    // The target is fixed at the start: counter 10 and n 3 wait for 13. Any progress restarts the
    // two-second window, so a slow but advancing monitor is waited out.
    uint64_t seen = button_samples_taken();
    const uint64_t until = seen + n;
    auto progress = std::chrono::steady_clock::now();
    while (seen < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t now_seen = button_samples_taken();
        const auto now = std::chrono::steady_clock::now();
        if (now_seen != seen) {
            seen = now_seen;
            progress = now;
        } else if (now - progress > std::chrono::seconds(2)) {
            return;
        }
    }
}

void set_lid(int level) {
    set_value(gpio_dir("40") + "/value", std::to_string(level));
    Json::Value ev = sim_event_object("lid");
    ev["level"] = level;
    sim_event(ev);
}

std::string light_summary() {
    std::string out = "sim: led";
    for (const char* c : k_channels) {
        out += std::string(" ") + channel_name(c) + "=" + read_value(pwm_dir(c) + "/enable") + ":" +
               read_value(pwm_dir(c) + "/period") + ":" + read_value(pwm_dir(c) + "/duty_cycle");
    }
    std::string dump = read_value(g_root + k_sunxi_dump);
    // "?" covers any other content, including the empty file seeded at build.
    out += " fill=" + std::string(dump == "0x020000A0 0x00420000" ? "0" : dump == "0x020000A0 0x00620000" ? "1" : "?");
    out += " pointer=" + read_value(gpio_dir("113") + "/value");
    return out;
}

}  // namespace

bool sim_io_build(const std::string& root) {
    bool ok = true;
    // &= keeps going after a failure, so every file is still attempted and the result is false if
    // any one failed.
    ok &= sim_seed_file(root + "/sys/class/gpio/export", "");
    ok &= sim_seed_file(root + "/sys/class/gpio/unexport", "");
    ok &= sim_seed_file(root + k_sunxi_dump, "");
    ok &= sim_seed_file(root + k_pwm_chip + "/export", "");
    ok &= sim_seed_file(root + k_pwm_chip + "/unexport", "");
    for (const char* g : k_gpios) {
        std::string dir = root + "/sys/class/gpio/gpio" + g;
        ok &= sim_seed_file(dir + "/direction", "in\n");
        // The lid is closed and the button up.
        ok &= sim_seed_file(dir + "/value", std::string(g) == "40" ? "1\n" : "0\n");
    }
    for (const char* c : k_channels) {
        std::string dir = root + k_pwm_chip + "/pwm" + c;
        ok &= sim_seed_file(dir + "/period", "0\n");
        ok &= sim_seed_file(dir + "/duty_cycle", "0\n");
        ok &= sim_seed_file(dir + "/polarity", "normal\n");
        ok &= sim_seed_file(dir + "/enable", "0\n");
    }
    return ok;
}

bool sim_io_start(const std::string& root) {
    g_root = root;
    // Started after g_root is set, so the watcher sees the root. Detached, it runs for the life of
    // the process.
    std::thread(watcher).detach();

    sim_register_command("press", "press MS   (button down for MS ms of simulated time)",
                         [](const std::vector<std::string>& args) {
                             // With no argument the press lasts 200; a non-numeric argument gives
                             // 0.
                             int ms = args.empty() ? 200 : atoi(args[0].c_str());
                             set_button(1);
                             // The button's time is its sampling: down for
                             // as many samples as MS lasts, however slowly
                             // a busy host runs the monitor.
                             const auto period = k_button_sample_period.count();
                             // Rounds up: with a period count of 10, 205 gives 21 samples; a
                             // negative value is clamped to 0 samples.
                             wait_button_samples(static_cast<uint64_t>((std::max(ms, 0) + period - 1) / period));
                             set_button(0);
                             // One more sample, so the monitor has seen the button up before the
                             // command answers.
                             wait_button_samples(1);
                             return std::string("sim: ok press");
                         });
    sim_register_command("hold", "hold", [](const std::vector<std::string>&) {
        // No wait here: the command returns as soon as the file is written.
        set_button(1);
        return std::string("sim: ok hold");
    });
    sim_register_command("release", "release", [](const std::vector<std::string>&) {
        set_button(0);
        wait_button_samples(1);
        return std::string("sim: ok release");
    });
    sim_register_command("lid", "lid open|close|unreadable", [](const std::vector<std::string>& args) {
        if (args.empty() || (args[0] != "open" && args[0] != "close" && args[0] != "unreadable")) {
            return std::string("sim: lid open|close|unreadable");
        }
        if (args[0] == "unreadable") {
            // The switch's value file is gone: the daemon reads -1.
            unlink((gpio_dir("40") + "/value").c_str());
            Json::Value ev = sim_event_object("lid");
            ev["level"] = -1;
            sim_event(ev);
        } else {
            set_lid(args[0] == "close" ? 1 : 0);
        }
        return "sim: ok lid " + args[0];
    });
    sim_register_command("led", "led   (the lights as the files show them)",
                         [](const std::vector<std::string>&) { return light_summary(); });
    return true;
}
