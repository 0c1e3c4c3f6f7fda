/*
 * Holds a process-wide time scale and sleep hook in atomics. Device durations become real ones by
 * multiplying with the scale, as sleep_for and wake_event::wait_for both do.
 */
#include "util/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<double> g_time_scale{1.0};
std::atomic<sleep_hook> g_sleep_hook{nullptr};
}  // namespace

void set_sleep_hook(sleep_hook hook) { g_sleep_hook.store(hook); }

void set_time_scale(double scale) {
    // The negated test also catches NaN, so zero, negative and NaN scales all fall back to 1.0.
    if (!(scale > 0.0)) scale = 1.0;
    g_time_scale.store(scale);
}

double time_scale() { return g_time_scale.load(std::memory_order_relaxed); }

std::chrono::nanoseconds clock_scaled(std::chrono::nanoseconds d) {
    double scale = time_scale();
    // Scale 0.1: 2 s of device time sleeps 200 ms.
    if (scale == 1.0) return d;
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
}

std::chrono::nanoseconds clock_unscaled(std::chrono::nanoseconds real) {
    double scale = time_scale();
    if (scale == 1.0) return real;
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(real.count()) / scale));
}

void sleep_for(std::chrono::nanoseconds d) {
    if (sleep_hook hook = g_sleep_hook.load(std::memory_order_relaxed)) hook(d);
    auto real = clock_scaled(d);
    if (real.count() <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(real.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(real.count() % 1000000000);
    // clock_nanosleep returns the error number instead of setting errno and writes the time left
    // into ts, so an interrupted sleep resumes with only the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

uint64_t wake_event::generation() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return generation_;
}

void wake_event::notify() {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        ++generation_;
    }
    cv_.notify_all();
}

bool wake_event::wait_for(uint64_t seen_generation, std::chrono::nanoseconds d) {
    auto real = clock_scaled(d);
    std::unique_lock<std::mutex> lk(mtx_);
    // Checked under the lock before waiting, so a notify() that came after the caller read
    // generation() is not lost.
    if (generation_ != seen_generation) return true;
    if (real.count() <= 0) return false;
    return cv_.wait_for(lk, real, [&] { return generation_ != seen_generation; });
}
