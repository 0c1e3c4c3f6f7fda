/*
 * Tracks a streamed job's carving time and recent packet rate under one mutex, and builds
 * snapshots from that and the shared job record. progress_job_started resets the clock and seeds a
 * zero sample. progress_packets appends samples of carving time and packet count and trims them to
 * a sliding window. progress_mode_changed stops the clock when the mode leaves working and
 * restarts it on return, banking the time already run. progress_snapshot reads counts from
 * laser_info before taking the lock, then derives elapsed time and an estimate from the oldest and
 * newest samples. Until the first start, only the counts are filled in.
 */
#include "core/progress.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include "core/fsm.h"
#include "core/state.h"
#include "mcu/stream.h"

namespace {

using steady = std::chrono::steady_clock;

// The rate is taken over the packets of the last few seconds of carving.
constexpr double k_rate_window_s = 5.0;
// A hard cap: samples are dropped from the front whenever there are more than this, whatever their
// age.
constexpr size_t k_max_samples = 4096;

struct sample {
    double active_s;  // carving time when the sample was taken
    uint32_t packets;
};

struct tracker {
    std::mutex mtx;
    bool started = false;
    bool carving = false;      // the clock runs (working)
    steady::time_point since;  // when it last started running
    double banked_s = 0;       // carving time before `since`
    std::deque<sample> samples;

    // Banked time plus the running stretch; e.g. 12 s banked and 3 s since resuming gives 15 s,
    // and while paused it stays 12 s.
    double active_now(steady::time_point now) const {
        return banked_s + (carving ? std::chrono::duration<double>(now - since).count() : 0.0);
    }
};

tracker& state() {
    static tracker t;
    return t;
}

}  // namespace

void progress_job_started() {
    tracker& t = state();
    std::lock_guard<std::mutex> lk(t.mtx);
    t.started = true;
    t.carving = true;
    t.since = steady::now();
    t.banked_s = 0;
    t.samples.clear();
    t.samples.push_back({0.0, 0});
}

void progress_packets(uint32_t packets_sent) {
    tracker& t = state();
    std::lock_guard<std::mutex> lk(t.mtx);
    if (!t.started) return;
    const double now = t.active_now(steady::now());
    t.samples.push_back({now, packets_sent});
    // Pops the front while the second sample is already older than the window, so the front stays
    // the last sample at or before the window start and two always remain; e.g. at 20 s with
    // samples at 10, 14.5 and 16 s, 10 goes and 14.5 becomes the front.
    while (t.samples.size() > k_max_samples ||
           (t.samples.size() > 2 && t.samples[1].active_s < now - k_rate_window_s)) {
        t.samples.pop_front();
    }
}

void progress_mode_changed(int mode) {
    tracker& t = state();
    std::lock_guard<std::mutex> lk(t.mtx);
    if (!t.started) return;
    const bool carve = mode == MOTOR_CTRL_WORKING;
    const auto now = steady::now();
    if (t.carving && !carve) {
        t.banked_s = t.active_now(now);
        t.carving = false;
    } else if (!t.carving && carve) {
        t.since = now;
        t.carving = true;
    }
}

job_progress progress_snapshot() {
    job_progress p;
    p.mode = get_cur_status();
    p.packets_total = laser_info.all_count;
    p.bytes_total = laser_info.file_size;
    p.packets_sent = std::min(laser_info.pkg_index.load(), p.packets_total);
    p.bytes_sent = std::min<uint64_t>(static_cast<uint64_t>(p.packets_sent) * k_packet_size, p.bytes_total);

    tracker& t = state();
    std::lock_guard<std::mutex> lk(t.mtx);
    if (!t.started) return p;
    p.elapsed_s = t.active_now(steady::now());
    // packets_sent was clamped to packets_total above, so this cannot wrap.
    const uint32_t left = p.packets_total - p.packets_sent;
    if (left == 0) {
        p.eta_s = 0;
    } else if (t.samples.size() >= 2) {
        const sample& a = t.samples.front();
        const sample& b = t.samples.back();
        const double span = b.active_s - a.active_s;
        if (b.packets > a.packets && span > 0) {
            // E.g. 100 packets over 5 s of carving is 20 per second, so 400 left gives 20 s, less
            // the carving time since the newest sample.
            const double rate = (b.packets - a.packets) / span;
            // Time already spent on the packet in flight counts against it.
            p.eta_s = std::max(0.0, left / rate - (p.elapsed_s - b.active_s));
        }
    }
    return p;
}
