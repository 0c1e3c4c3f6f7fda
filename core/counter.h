// The call counters of the modes: a step reads the counter, adds one and
// fires when the value read was greater than the limit (the call after the
// limit is reached), setting the counter back to 0. Stepped by the
// state-machine thread, reset by init and exit handlers on any thread.
#pragma once

#include <atomic>
#include <cstdint>

class call_counter {
public:
    bool step(uint16_t limit) {
        uint16_t before = value_.load();
        value_.store(static_cast<uint16_t>(before + 1));
        if (before > limit) {
            value_.store(0);
            return true;
        }
        return false;
    }
    void reset() { value_.store(0); }
    uint16_t value() const { return value_.load(); }

private:
    std::atomic<uint16_t> value_{0};
};
