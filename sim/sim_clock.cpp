/*
 * Installs a sleep hook that compares each pause's device time with a single armed value. When one
 * matches exactly, the sleeping thread emits "clock_held" and blocks on g_cv until "clock release"
 * or 120 seconds pass. Arming is one-shot: the pause that matches resets g_armed_ns to -1, so
 * later pauses of the same length run normally.
 */
#include "sim/sim_clock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sim/sim_commands.h"
#include "sim/sim_events.h"
#include "util/clock.h"

namespace {

std::mutex g_mtx;
std::condition_variable g_cv;
// The pause to hold, -1 when none; written under g_mtx, read first
// without it (every pause of the daemon passes here).
std::atomic<int64_t> g_armed_ns{-1};
bool g_holding = false;
bool g_released = false;
// A held pause that nobody releases ends by itself after this long.
constexpr auto k_hold_bound = std::chrono::seconds(120);

std::string thread_name() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

void on_sleep(std::chrono::nanoseconds device_time) {
    // The relaxed check keeps unarmed pauses off the lock. The second check under the lock lets
    // only one thread take the arm when several pauses of the same length race.
    if (g_armed_ns.load(std::memory_order_relaxed) != device_time.count()) return;
    std::unique_lock<std::mutex> lk(g_mtx);
    if (g_armed_ns.load() != device_time.count()) return;
    g_armed_ns = -1;
    g_holding = true;
    // g_released is reset here, so a release sent before the hold began does not end it.
    g_released = false;
    Json::Value ev = sim_event_object("clock_held");
    ev["ms"] = static_cast<Json::Int64>(device_time.count() / 1000000);
    ev["thread"] = thread_name();
    sim_event(ev);
    // wait_for releases g_mtx while it waits, which lets the command handler take the lock and
    // signal.
    g_cv.wait_for(lk, k_hold_bound, [] { return g_released; });
    g_holding = false;
    // This event follows both a release and the 120-second timeout.
    sim_event(sim_event_object("clock_released"));
}

}  // namespace

void sim_clock_start() {
    set_sleep_hook(on_sleep);
    sim_register_command(
        "clock", "clock hold MS | release | disarm   (hold the daemon's next pause of MS ms)",
        [](const std::vector<std::string>& args) -> std::string {
            std::lock_guard<std::mutex> lk(g_mtx);
            if (args.size() == 2 && args[0] == "hold") {
                // The value is given in ms and stored in ns, so "hold 250" arms 250,000,000. Text
                // that is not a number arms a pause of 0.
                g_armed_ns = static_cast<int64_t>(atoll(args[1].c_str())) * 1000000;
                return "sim: ok clock hold";
            }
            if (args.size() == 1 && args[0] == "release") {
                g_released = true;
                g_cv.notify_all();
                return g_holding ? "sim: ok clock release" : "sim: ok clock release (nothing held)";
            }
            if (args.size() == 1 && args[0] == "disarm") {
                g_armed_ns = -1;
                return "sim: ok clock disarm";
            }
            return "sim: clock hold MS | release | disarm";
        });
}
