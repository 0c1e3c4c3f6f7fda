// Clock: every sleep and every wait with a time-out goes through here, so
// that the simulator can scale time. Counts of loop calls never depend on
// the scale; only the length of each pause does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

void set_time_scale(double scale);
double time_scale();

// The real duration that a pause of `d` device time takes.
std::chrono::nanoseconds clock_scaled(std::chrono::nanoseconds d);
// The device time that a real duration stands for (the inverse).
std::chrono::nanoseconds clock_unscaled(std::chrono::nanoseconds real);

void sleep_for(std::chrono::nanoseconds d);

// Called with the device time of every pause before it is taken; the
// simulator uses it to hold a chosen pause while a test acts in it. Empty
// on the board.
using sleep_hook = void (*)(std::chrono::nanoseconds device_time);
void set_sleep_hook(sleep_hook hook);
inline void sleep_us(uint64_t us) { sleep_for(std::chrono::microseconds(us)); }
inline void sleep_ms(uint64_t ms) { sleep_for(std::chrono::milliseconds(ms)); }
inline void sleep_s(uint64_t s) { sleep_for(std::chrono::seconds(s)); }

// A pause that another thread may cut short: the waiter remembers the
// generation it has seen, and wait_for returns early once notify() has
// moved the generation on. The pause is the upper bound of the wait.
class wake_event {
public:
    uint64_t generation() const;
    void notify();
    // Returns true when woken, false when the (scaled) pause ran out.
    bool wait_for(uint64_t seen_generation, std::chrono::nanoseconds d);

private:
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};
