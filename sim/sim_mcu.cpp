#include "sim/sim_mcu.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/state.h"
#include "mcu/serial.h"
#include "sim/sim_commands.h"
#include "sim/sim_events.h"
#include "sim/sim_pty.h"
#include "util/clock.h"
#include "util/fileutil.h"
#include "util/md5.h"

namespace {

using steady = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

// Sleeps until `when`, spinning for the last stretch so that the line
// pacing is precise to a few microseconds.
void precise_sleep_until(steady::time_point when) {
    constexpr auto k_spin = std::chrono::microseconds(50);
    auto now = steady::now();
    if (when - now > k_spin) std::this_thread::sleep_until(when - k_spin);
    while (steady::now() < when) {
    }
}

bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

constexpr size_t k_ota_info_size = 41;

// A pause or a stop that the daemon has been asked for and has not sent
// yet. The MCU does not end a job then: on the board the pause or stop
// reaches it within the daemon's wait, long before the carving of the
// last packet is over; here the line and the clock are far faster.
bool daemon_request_pending() {
    return (laser_info.flags.load() & (pause_cmd_flag | stop_cmd_flag)) != 0;
}

bool is_text_command(const bytes& p, std::string& text) {
    text.assign(p.begin(), p.end());
    static const char* exact[] = {"$GETID\n$GETVER\nM134\n",
                                  "M26\n\r",
                                  "M28\n\r",
                                  "$H\n",
                                  "$H\rM6\r",
                                  "M14S0\r\nM15S0\n",
                                  "M131\r\n",
                                  "M131\n",
                                  "M150S1\r",
                                  "M150S0\r",
                                  "$OTA1\n",
                                  "$OTA2\n"};
    for (const char* e : exact) {
        if (text == e) return true;
    }
    return text.rfind("M130X", 0) == 0 || text.rfind("M27", 0) == 0;
}

class sim_mcu {
public:
    bool start(const std::string& root);

private:
    void rx_loop();
    void timer_loop();
    void feed(const uint8_t* data, size_t n, steady::time_point line_done);
    void on_frame(const bytes& payload, steady::time_point line_done);
    void on_bad_frame(const std::string& reason, steady::time_point line_done);
    void on_action(uint8_t b, steady::time_point line_done);
    void on_command(const std::string& text);
    void on_packet(const bytes& payload, steady::time_point line_done);
    void reply_now(const bytes& data, steady::time_point line_done);
    void schedule(std::chrono::milliseconds sim_delay, const bytes& data);
    void begin_job(steady::time_point now);
    void end_job(const char* reason);
    bool job_complete() const { return job_size_ < 0 || static_cast<int64_t>(job_bytes_) >= job_size_; }
    bool job_bytes_at(uint64_t offset, size_t n, bytes& out) const;
    bool is_next_job_data(const bytes& p) const;
    void check_packet(const bytes& p);
    std::chrono::nanoseconds line_time(size_t n) const {
        return clock_scaled(std::chrono::microseconds(20) * static_cast<int64_t>(n));
    }
    void register_commands();
    std::string command(const std::vector<std::string>& args);
    std::string ota_command(const std::vector<std::string>& args);
    // Update mode: raw packets instead of frames (rx thread).
    void ota_byte(uint8_t b, steady::time_point line_done);
    void ota_packet(const bytes& p, steady::time_point line_done);
    void ota_reply(const std::string& text, steady::time_point line_done);

    sim_pty pty_;
    std::mutex write_mtx_;

    // Frame parser (rx thread only).
    enum class rx { idle, len_hi, len_lo, payload, crc_hi, crc_lo, end };
    rx st_ = rx::idle;
    uint16_t len_ = 0;
    bytes payload_;
    uint8_t crc_hi_ = 0, crc_lo_ = 0;
    bytes raw_;

    // Line noise: the next N job packets get one bit flipped on the way
    // (rx thread takes them; commands set them).
    std::atomic<int> garble_{0};
    bool garbled_ = false;   // the frame being parsed was garbled (rx thread)
    size_t garbled_at_ = 0;  // where, and the byte it had
    uint8_t garbled_byte_ = 0;

    // Everything below is guarded by mtx_.
    std::mutex mtx_;
    std::condition_variable cv_;
    std::multimap<steady::time_point, bytes> scheduled_;
    std::string root_;
    int refuse_ = 0, corrupt_ = 0, drop_ = 0;
    // Confirmations of pause, resume or stop that do not come (action byte
    // -> how many more).
    std::map<uint8_t, int> withheld_;
    // Chances (percent) that a packet is refused or reported damaged.
    double refuse_rate_ = 0, crc_rate_ = 0;
    std::mt19937 rng_{1};
    int delay_ms_ = 0;
    bool pace_ = false;
    // The time the MCU takes to carve what it holds after the last packet
    // of a job, before it reports the end; longer than the daemon's
    // one-second wait before it sends a stop.
    int quiet_ms_ = 1500;
    std::string head_ = "2";
    std::string suite_ = "M28S1H0\n";
    std::string laser_id_ = "LZ-10W";
    std::string version_ = "V1:1.0.7V2:2.0.3\n";
    std::string measure_ = "M130Z:12.5d:3.2\n";
    int measure_ms_ = 300;

    bool job_active_ = false;
    int acks_owed_ = 0;          // packets taken whose code byte is not out yet
    // The end is put off until the pause or stop that the daemon was
    // asked for arrives.
    bool awaiting_action_ = false;
    bool paused_ = false;
    bool awaiting_ff_ = false;
    bool awaiting_resend_ = false;
    bytes damaged_;  // empty when the damaged frame could not be read
    // The job as the daemon stored it, opened when its first packet came:
    // tells the MCU when the whole job has arrived, and what each packet
    // should hold. Both -1 when it could not be opened.
    int job_fd_ = -1;
    int64_t job_size_ = -1;
    bytes last_packet_;
    uint32_t refused_ = 0, crc_errors_ = 0, lost_ = 0, duplicated_ = 0, damaged_packets_ = 0;
    std::unique_ptr<md5_stream> job_md5_;
    uint64_t job_bytes_ = 0;
    uint32_t packets_ = 0;
    uint32_t frames_in_job_ = 0;
    steady::time_point job_first_rx_;
    steady::time_point last_activity_;
    steady::time_point last_ack_;
    bool ack_pending_turnaround_ = false;
    std::vector<double> turnarounds_us_;
    steady::time_point line_free_at_{};

    // Update mode: 0 off, else the MCU (1 or 2) whose image is coming.
    std::atomic<int> ota_mcu_{0};
    bytes ota_rx_;  // a raw packet being received (rx thread)
    // Below guarded by mtx_.
    bool ota_reject_[3] = {false, false, false};  // the next image of MCU n is rejected
    int ota_answers_ = -1;  // packets still answered; -1 all of them
    uint32_t ota_size_ = 0;
    std::string ota_md5_;   // as the file information announced it
    bytes ota_image_;       // what arrived so far
    std::string ota_fault_;  // why the image cannot be right ("" when it can)
};

bool sim_mcu::start(const std::string& root) {
    root_ = root;
    if (!sim_pty_open(root + k_mcu_uart, pty_)) return false;
    register_commands();
    std::thread([this] {
        pthread_setname_np(pthread_self(), "sim_mcu_rx");
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // precise line pacing
        rx_loop();
    }).detach();
    std::thread([this] {
        pthread_setname_np(pthread_self(), "sim_mcu_timer");
        timer_loop();
    }).detach();
    return true;
}

void sim_mcu::rx_loop() {
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = read(pty_.master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        auto now = steady::now();
        steady::time_point done = now;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            if (ack_pending_turnaround_) {
                turnarounds_us_.push_back(
                    std::chrono::duration<double, std::micro>(now - last_ack_).count());
                ack_pending_turnaround_ = false;
            }
            if (pace_) {
                // The bytes arrive no faster than the line carries them.
                done = std::max(now, line_free_at_) + line_time(static_cast<size_t>(n));
                line_free_at_ = done;
            }
        }
        feed(buf, static_cast<size_t>(n), done);
    }
}

void sim_mcu::feed(const uint8_t* data, size_t n, steady::time_point line_done) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (st_ == rx::idle && ota_mcu_.load() != 0 && !(ota_rx_.empty() && b == 0xF5)) {
            // Update mode takes raw packets; a frame (a new update
            // request) still begins with 0xF5 between them.
            ota_byte(b, line_done);
            continue;
        }
        switch (st_) {
            case rx::idle:
                if (b == 0xF5) {
                    if (!raw_.empty()) {
                        Json::Value ev = sim_event_object("raw");
                        ev["len"] = static_cast<Json::UInt>(raw_.size());
                        ev["hex"] = sim_hex(raw_.data(), std::min<size_t>(raw_.size(), 64));
                        sim_event(ev);
                        raw_.clear();
                    }
                    st_ = rx::len_hi;
                } else {
                    raw_.push_back(b);
                }
                break;
            case rx::len_hi:
                len_ = static_cast<uint16_t>(b << 8);
                st_ = rx::len_lo;
                break;
            case rx::len_lo:
                len_ |= b;
                payload_.clear();
                if (len_ == 0 || len_ > k_max_payload) {
                    st_ = rx::idle;
                    on_bad_frame("length " + std::to_string(len_), line_done);
                } else {
                    st_ = rx::payload;
                }
                break;
            case rx::payload:
                if (payload_.empty()) garbled_ = false;
                if (payload_.size() == 16 && len_ > 60 && garble_.load() > 0) {
                    // Line noise on a job packet: one bit flipped.
                    --garble_;
                    garbled_ = true;
                    garbled_at_ = payload_.size();
                    garbled_byte_ = b;
                    b ^= 0x10;
                }
                payload_.push_back(b);
                if (payload_.size() == len_) st_ = rx::crc_hi;
                break;
            case rx::crc_hi:
                crc_hi_ = b;
                st_ = rx::crc_lo;
                break;
            case rx::crc_lo:
                crc_lo_ = b;
                st_ = rx::end;
                break;
            case rx::end: {
                st_ = rx::idle;
                uint16_t crc = cal_crc16(payload_.data(), static_cast<uint16_t>(payload_.size()));
                if (b != 0xAA) {
                    on_bad_frame("end byte", line_done);
                } else if (crc_hi_ != (crc >> 8) || crc_lo_ != (crc & 0xFF)) {
                    on_bad_frame("crc", line_done);
                } else {
                    on_frame(payload_, line_done);
                }
                break;
            }
        }
    }
    if (st_ == rx::idle && !raw_.empty()) {
        Json::Value ev = sim_event_object("raw");
        ev["len"] = static_cast<Json::UInt>(raw_.size());
        ev["hex"] = sim_hex(raw_.data(), std::min<size_t>(raw_.size(), 64));
        std::string text(raw_.begin(), raw_.end());
        ev["text"] = text;
        sim_event(ev);
        raw_.clear();
    }
}

// A frame that arrived damaged is answered as a packet the MCU reports
// damaged: 0xB2, then it waits for 0xFF and the same packet again.
void sim_mcu::on_bad_frame(const std::string& reason, steady::time_point line_done) {
    Json::Value ev = sim_event_object("bad_frame");
    ev["reason"] = reason;
    ev["hex"] = sim_hex(payload_.data(), std::min<size_t>(payload_.size(), 64));
    ev["reply"] = "B2";
    ev["garbled"] = garbled_;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        // Outside a job only a packet-sized frame is waited for again; it
        // begins the job.
        if (!job_active_ && len_ > 60) begin_job(steady::now());
        if (job_active_) {
            ++frames_in_job_;
            awaiting_ff_ = true;
            awaiting_resend_ = false;
            damaged_.clear();
            if (garbled_ && reason == "crc") {
                damaged_ = payload_;
                damaged_[garbled_at_] = garbled_byte_;
            }
            ++crc_errors_;
        }
    }
    garbled_ = false;
    sim_event(ev);
    reply_now({0xB2}, line_done);
}

bool sim_mcu::job_bytes_at(uint64_t offset, size_t n, bytes& out) const {
    if (job_fd_ < 0 || static_cast<int64_t>(offset + n) > job_size_) return false;
    out.resize(n);
    return pread(job_fd_, out.data(), n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Whether the frame is the next packet of the job being received: its
// length and bytes are those of the job at the point reached.
bool sim_mcu::is_next_job_data(const bytes& p) const {
    if (!job_active_ || job_size_ < 0 || static_cast<int64_t>(job_bytes_) >= job_size_) return false;
    const uint64_t left = static_cast<uint64_t>(job_size_) - job_bytes_;
    if (p.size() != std::min<uint64_t>(left, k_max_payload)) return false;
    bytes expected;
    return job_bytes_at(job_bytes_, p.size(), expected) && expected == p;
}

// Compares an accepted packet with the job: the next slice (exact), the
// slice before it again (duplicated), the slice after it (one lost), or
// anything else (damaged). mtx_ held.
void sim_mcu::check_packet(const bytes& p) {
    if (job_fd_ < 0) return;
    bytes expected;
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(k_max_payload, std::max<int64_t>(job_size_ - static_cast<int64_t>(job_bytes_), 0)));
    if (n == p.size() && job_bytes_at(job_bytes_, n, expected) && expected == p) return;
    Json::Value err = sim_event_object("packet_mismatch");
    err["offset"] = static_cast<Json::UInt64>(job_bytes_);
    if (!last_packet_.empty() && p == last_packet_) {
        ++duplicated_;
        err["kind"] = "duplicated";
    } else if (job_bytes_at(job_bytes_ + k_max_payload, p.size(), expected) && expected == p) {
        ++lost_;
        err["kind"] = "lost";
    } else {
        ++damaged_packets_;
        err["kind"] = "damaged";
    }
    sim_event(err);
}

void sim_mcu::on_frame(const bytes& p, steady::time_point line_done) {
    std::string text;
    const bool action_byte = p.size() == 1 && (p[0] == 0xA0 || p[0] == 0xA1 || p[0] == 0xA2 ||
                                               p[0] == 0xC1 || p[0] == 0xC2 || p[0] == 0xFF ||
                                               p[0] == '0');
    const bool lightburn_ack = p.size() == 2 && p[0] == 0xA5 && p[1] == 0x00;
    const bool command = !action_byte && !lightburn_ack && is_text_command(p, text);
    if (!action_byte && !lightburn_ack && !command) {
        on_packet(p, line_done);
        return;
    }
    {
        // A command or an action is only taken as such when it is not the
        // next packet of the job being received. (A job whose last packet is
        // the very action the daemon sends at that moment cannot be told
        // apart; G-code ends in text.)
        std::unique_lock<std::mutex> lk(mtx_);
        const bool interrupt = awaiting_ff_ && p.size() == 1 && p[0] == 0xFF;
        const bool job_data = !interrupt && is_next_job_data(p);
        const bool buzzer_zero = p.size() == 1 && p[0] == '0' && job_active_;
        if (job_data || buzzer_zero) {
            lk.unlock();
            on_packet(p, line_done);
            return;
        }
    }
    if (action_byte) {
        on_action(p[0], line_done);
        return;
    }
    if (lightburn_ack) {
        Json::Value ev = sim_event_object("frame");
        ev["kind"] = "lightburn_ack";
        ev["hex"] = sim_hex(p.data(), p.size());
        sim_event(ev);
        return;
    }
    Json::Value ev = sim_event_object("frame");
    ev["kind"] = "command";
    ev["text"] = text;
    ev["len"] = static_cast<Json::UInt>(p.size());
    sim_event(ev);
    on_command(text);
}

void sim_mcu::on_action(uint8_t b, steady::time_point line_done) {
    Json::Value ev = sim_event_object("frame");
    ev["kind"] = "action";
    ev["byte"] = sim_hex(&b, 1);
    bool reply = false;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if (b == 0xA0 || b == 0xA1 || b == 0xA2) awaiting_action_ = false;
        switch (b) {
            case 0xA0:
                paused_ = false;
                last_activity_ = steady::now();
                cv_.notify_all();  // the quiet time runs again
                reply = true;
                break;
            case 0xA1:
                paused_ = true;
                reply = true;
                break;
            case 0xA2:
                reply = true;
                break;
            case 0xFF:
                if (awaiting_ff_) {
                    awaiting_ff_ = false;
                    awaiting_resend_ = true;
                } else {
                    sim_event(sim_event_object("unexpected_interrupt"));
                }
                break;
            default:  // buzzer
                break;
        }
        auto held = withheld_.find(b);
        if (reply && held != withheld_.end() && held->second > 0) {
            // Acted on, but the confirmation does not come.
            --held->second;
            reply = false;
            ev["withheld"] = true;
        }
        sim_event(ev);
        // In the same hold of the lock: the timer never sees the stop taken
        // and the job not yet ended.
        if (b == 0xA2 && job_active_) end_job("stopped");
    }
    if (reply) reply_now({b}, line_done);
}

void sim_mcu::on_command(const std::string& text) {
    using ms = std::chrono::milliseconds;
    std::unique_lock<std::mutex> lk(mtx_);
    if (text == "$GETID\n$GETVER\nM134\n") {
        schedule(ms(5), to_bytes("ID:" + laser_id_ + "\n"));
        schedule(ms(10), to_bytes(version_));
        schedule(ms(15), to_bytes("M134S10\n"));
    } else if (text == "M26\n\r") {
        if (head_ != "none") schedule(ms(20), to_bytes("M26S" + head_ + "\n"));
    } else if (text == "M28\n\r") {
        schedule(ms(20), to_bytes(suite_));
    } else if (text == "$H\n" || text == "$H\rM6\r") {
        if (text != "$H\n" && job_active_) end_job("home");
        schedule(ms(100), to_bytes("$HOK0\n"));
        schedule(ms(200), to_bytes("$HOK1\n"));
        schedule(ms(300), to_bytes("$HOK2\n"));
    } else if (text.rfind("M130X", 0) == 0) {
        if (!measure_.empty()) schedule(ms(measure_ms_), to_bytes(measure_));
    } else if (text.rfind("M27", 0) == 0) {
        schedule(ms(10), to_bytes("M27 X0.000 Y0.000 Z0.000\n"));
    } else if (text == "$OTA1\n" || text == "$OTA2\n") {
        // A request (again) starts the update of that MCU from the
        // beginning, and an MCU that went silent answers again (one that
        // is still counting down keeps counting).
        const int mcu = text == "$OTA1\n" ? 1 : 2;
        ota_mcu_ = mcu;
        ota_rx_.clear();
        if (ota_answers_ == 0) ota_answers_ = -1;
        ota_image_.clear();
        ota_md5_.clear();
        ota_size_ = 0;
        ota_fault_ = "no file information";
        Json::Value ev = sim_event_object("ota_request");
        ev["mcu"] = mcu;
        sim_event(ev);
        schedule(ms(20), to_bytes(mcu == 1 ? "OTA1\n" : "OTA2\n"));
    }
}

void sim_mcu::ota_byte(uint8_t b, steady::time_point line_done) {
    ota_rx_.push_back(b);
    const size_t have = ota_rx_.size();
    if (have < 4) return;
    auto starts = [&](const char* tag) { return memcmp(ota_rx_.data(), tag, 4) == 0; };
    size_t need = 0;
    if (starts("SIZE")) {
        need = k_ota_info_size;
    } else if (starts("CODE")) {
        if (have < 7) return;
        const size_t n = static_cast<size_t>(ota_rx_[5] << 8 | ota_rx_[6]);
        if (n == 0 || n > 512) {
            Json::Value ev = sim_event_object("ota_error");
            ev["reason"] = "data packet length " + std::to_string(n);
            sim_event(ev);
            std::lock_guard<std::mutex> lk(mtx_);
            ota_fault_ = "a data packet of length " + std::to_string(n);
            ota_rx_.clear();
            return;
        }
        need = n + 9;
    } else if (starts("END1") || starts("END2")) {
        need = 5;
    } else if (starts("APPR")) {
        need = 7;
    } else {
        // Not the start of a packet: dropped a byte at a time until one
        // begins.
        Json::Value ev = sim_event_object("ota_error");
        ev["reason"] = "stray byte";
        ev["hex"] = sim_hex(ota_rx_.data(), 1);
        sim_event(ev);
        ota_rx_.erase(ota_rx_.begin());
        return;
    }
    if (have < need) return;
    bytes packet;
    packet.swap(ota_rx_);
    ota_packet(packet, line_done);
}

void sim_mcu::ota_reply(const std::string& text, steady::time_point line_done) {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if (ota_answers_ == 0) {
            sim_event(sim_event_object("ota_silent"));
            return;
        }
        if (ota_answers_ > 0) --ota_answers_;
    }
    reply_now(to_bytes(text), line_done);
}

void sim_mcu::ota_packet(const bytes& p, steady::time_point line_done) {
    const int mcu = ota_mcu_.load();
    const std::string tag(p.begin(), p.begin() + 4);
    if (tag == "SIZE") {
        {
            std::lock_guard<std::mutex> lk(mtx_);
            ota_size_ = static_cast<uint32_t>(p[5]) << 24 | static_cast<uint32_t>(p[6]) << 16 |
                        static_cast<uint32_t>(p[7]) << 8 | p[8];
            ota_md5_.assign(p.begin() + 9, p.end());
            ota_image_.clear();
            ota_fault_.clear();
            if (p[4] != 0) ota_fault_ = "file information without its zero byte";
            Json::Value ev = sim_event_object("ota_info");
            ev["mcu"] = mcu;
            ev["size"] = ota_size_;
            ev["md5"] = ota_md5_;
            sim_event(ev);
        }
        ota_reply("OK\n", line_done);
    } else if (tag == "CODE") {
        const size_t n = static_cast<size_t>(p[5] << 8 | p[6]);
        const uint16_t crc = cal_crc16(p.data() + 7, static_cast<uint16_t>(n));
        {
            std::lock_guard<std::mutex> lk(mtx_);
            if (p[4] != 0 || p[7 + n] != (crc >> 8) || p[8 + n] != (crc & 0xFF)) {
                Json::Value ev = sim_event_object("ota_error");
                ev["reason"] = "data packet CRC";
                ev["offset"] = static_cast<Json::UInt>(ota_image_.size());
                sim_event(ev);
                if (ota_fault_.empty()) ota_fault_ = "a data packet with a wrong CRC";
            }
            if (n != 512 && ota_image_.size() + n != ota_size_ && ota_fault_.empty()) {
                ota_fault_ = "a short data packet before the last";
            }
            ota_image_.insert(ota_image_.end(), p.begin() + 7, p.begin() + 7 + static_cast<long>(n));
        }
        ota_reply("OK\n", line_done);
    } else if (tag == "END1" || tag == "END2") {
        const int tag_mcu = tag == "END1" ? 1 : 2;
        bool accepted;
        {
            std::lock_guard<std::mutex> lk(mtx_);
            std::string md5 = md5_hex(ota_image_.data(), ota_image_.size());
            std::string fault = ota_fault_;
            if (fault.empty() && tag_mcu != mcu) fault = "the end tag of the other MCU";
            if (fault.empty() && ota_image_.size() != ota_size_) fault = "size differs from the file information";
            if (fault.empty() && md5 != ota_md5_) fault = "MD5 differs from the file information";
            if (fault.empty() && ota_reject_[mcu]) fault = "rejected (sim command)";
            ota_reject_[mcu] = false;
            accepted = fault.empty();
            if (accepted) {
                // What the MCU now holds, for a look from outside; in place
                // before the event tells of it.
                write_file_atomic(root_ + "/sim/mcu" + std::to_string(mcu) + ".bin",
                                  std::string(ota_image_.begin(), ota_image_.end()));
            }
            Json::Value ev = sim_event_object("ota_image");
            ev["mcu"] = mcu;
            ev["size"] = static_cast<Json::UInt>(ota_image_.size());
            ev["md5"] = md5;
            ev["accepted"] = accepted;
            if (!accepted) ev["reason"] = fault;
            sim_event(ev);
        }
        if (mcu == 1) {
            ota_reply(accepted ? "MD5ok1\n" : "MD5error1\n", line_done);
        } else {
            ota_reply(accepted ? "MD5ok2\n" : "MD5error2\n", line_done);
        }
    } else {  // APPRUN
        Json::Value ev = sim_event_object("ota_apprun");
        ev["mcu"] = mcu;
        ev["valid"] = memcmp(p.data(), "APPRUN", 7) == 0;
        sim_event(ev);
        ota_mcu_ = 0;
    }
}

std::string sim_mcu::ota_command(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (args.size() >= 2 && args[0] == "reject" && (args[1] == "1" || args[1] == "2")) {
        ota_reject_[args[1] == "1" ? 1 : 2] = true;
    } else if (!args.empty() && args[0] == "silent") {
        // "ota silent [N]": N more packets are answered, then none until
        // the update request that follows the silence.
        ota_answers_ = args.size() > 1 ? std::max(0, atoi(args[1].c_str())) : 0;
    } else if (!args.empty() && args[0] == "status") {
        return "sim: ota mcu=" + std::to_string(ota_mcu_.load()) + " received=" +
               std::to_string(ota_image_.size()) + " size=" + std::to_string(ota_size_);
    } else {
        return "sim: ota reject 1|2 | silent [N] | status";
    }
    return "sim: ok ota " + args[0];
}

// The first packet-sized frame begins a job. mtx_ held.
void sim_mcu::begin_job(steady::time_point now) {
    job_active_ = true;
    paused_ = false;
    job_md5_ = std::make_unique<md5_stream>();
    job_bytes_ = 0;
    packets_ = 0;
    frames_in_job_ = 0;
    refused_ = crc_errors_ = lost_ = duplicated_ = damaged_packets_ = 0;
    awaiting_action_ = false;
    last_packet_.clear();
    if (job_fd_ >= 0) close(job_fd_);
    job_fd_ = open((root_ + "/overlay/work/recv.gcode").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    job_size_ = job_fd_ >= 0 && fstat(job_fd_, &st) == 0 ? st.st_size : -1;
    turnarounds_us_.clear();
    job_first_rx_ = now;
    cv_.notify_all();  // the timer thread now watches the quiet time
    sim_event(sim_event_object("job_start"));
}

void sim_mcu::on_packet(const bytes& p, steady::time_point line_done) {
    uint8_t code = 0xB0;
    bool send = true;
    Json::Value ev = sim_event_object("packet");
    ev["len"] = static_cast<Json::UInt>(p.size());
    {
        std::lock_guard<std::mutex> lk(mtx_);
        auto now = steady::now();
        if (!job_active_) begin_job(now);
        ++frames_in_job_;
        if (awaiting_ff_) {
            Json::Value err = sim_event_object("protocol_error");
            err["reason"] = "packet after a CRC error without the 0xFF interrupt";
            sim_event(err);
            awaiting_ff_ = false;
        }
        if (awaiting_resend_) {
            awaiting_resend_ = false;
            if (!damaged_.empty() && p != damaged_) {
                Json::Value err = sim_event_object("protocol_error");
                err["reason"] = "the packet after 0xFF is not the damaged one";
                sim_event(err);
            }
        }
        std::uniform_real_distribution<double> percent(0.0, 100.0);
        const bool refuse = refuse_ > 0 || (refuse_rate_ > 0 && percent(rng_) < refuse_rate_);
        const bool corrupt = !refuse && (corrupt_ > 0 || (crc_rate_ > 0 && percent(rng_) < crc_rate_));
        if (refuse) {
            if (refuse_ > 0) --refuse_;
            ++refused_;
            code = 0xB1;
        } else if (corrupt) {
            if (corrupt_ > 0) --corrupt_;
            ++crc_errors_;
            code = 0xB2;
            awaiting_ff_ = true;
            damaged_ = p;
        } else {
            check_packet(p);
            last_packet_ = p;
            job_md5_->update(p.data(), p.size());
            job_bytes_ += p.size();
            if (job_complete()) cv_.notify_all();  // the carving of the rest begins
            ev["index"] = packets_;
            ++packets_;
            if (drop_ > 0) {
                --drop_;
                send = false;
            }
        }
        last_activity_ = now;
        if (send) ++acks_owed_;
        ev["reply"] = send ? sim_hex(&code, 1) : "none";
        if (!turnarounds_us_.empty() && frames_in_job_ > 1) {
            ev["turnaround_us"] = turnarounds_us_.back();
        }
    }
    sim_event(ev);
    if (send) {
        reply_now({code}, line_done);
        std::lock_guard<std::mutex> lk(mtx_);
        --acks_owed_;
        cv_.notify_all();
    }
}

void sim_mcu::reply_now(const bytes& data, steady::time_point line_done) {
    int delay;
    bool pace;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        delay = delay_ms_;
        pace = pace_;
    }
    if (delay > 0) sleep_ms(static_cast<uint64_t>(delay));
    if (pace) precise_sleep_until(line_done + line_time(data.size()));
    {
        std::lock_guard<std::mutex> wl(write_mtx_);
        ssize_t n = write(pty_.master, data.data(), data.size());
        (void)n;
    }
    bool is_ack = data.size() == 1 && (data[0] == 0xB0 || data[0] == 0xB1 || data[0] == 0xB2);
    if (is_ack) {
        // The packet's own event carries the code byte; the line is back to
        // reading at once, so that the host's turnaround is measured well.
        std::lock_guard<std::mutex> lk(mtx_);
        last_ack_ = steady::now();
        last_activity_ = last_ack_;
        ack_pending_turnaround_ = true;
        // The timer thread need not wake: a later quiet-time deadline is
        // found when the earlier one comes.
        return;
    }
    Json::Value ev = sim_event_object("reply");
    ev["hex"] = sim_hex(data.data(), data.size());
    sim_event(ev);
}

void sim_mcu::schedule(std::chrono::milliseconds sim_delay, const bytes& data) {
    scheduled_.emplace(steady::now() + clock_scaled(sim_delay), data);
    cv_.notify_all();
}

void sim_mcu::end_job(const char* reason) {
    Json::Value ev = sim_event_object("job_end");
    ev["reason"] = reason;
    ev["bytes"] = static_cast<Json::UInt64>(job_bytes_);
    ev["md5"] = job_md5_ ? job_md5_->final_hex() : std::string(k_md5_of_empty);
    ev["packets"] = packets_;
    ev["frames"] = frames_in_job_;
    ev["refused"] = refused_;
    ev["crc_errors"] = crc_errors_;
    if (job_fd_ >= 0) {
        // Checked against the job file: packets that were not the next
        // slice of it.
        ev["job_size"] = static_cast<Json::Int64>(job_size_);
        ev["lost"] = lost_;
        ev["duplicated"] = duplicated_;
        ev["damaged"] = damaged_packets_;
    }
    double secs = std::chrono::duration<double>(last_ack_ - job_first_rx_).count();
    ev["duration_s"] = secs;
    if (!turnarounds_us_.empty()) {
        std::vector<double> t = turnarounds_us_;
        std::sort(t.begin(), t.end());
        ev["turnaround_p50_us"] = t[t.size() / 2];
        ev["turnaround_p99_us"] = t[std::min(t.size() - 1, t.size() * 99 / 100)];
        ev["turnaround_max_us"] = t.back();
    }
    sim_event(ev);
    job_active_ = false;
    paused_ = false;
    awaiting_ff_ = false;
    awaiting_resend_ = false;
    job_md5_.reset();
    ack_pending_turnaround_ = false;
    if (job_fd_ >= 0) close(job_fd_);
    job_fd_ = -1;
    job_size_ = -1;
}

void sim_mcu::timer_loop() {
    std::unique_lock<std::mutex> lk(mtx_);
    for (;;) {
        auto now = steady::now();
        // Scheduled replies that are due.
        while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
            bytes data = scheduled_.begin()->second;
            scheduled_.erase(scheduled_.begin());
            lk.unlock();
            {
                std::lock_guard<std::mutex> wl(write_mtx_);
                ssize_t n = write(pty_.master, data.data(), data.size());
                (void)n;
            }
            Json::Value ev = sim_event_object("reply");
            ev["hex"] = sim_hex(data.data(), data.size());
            ev["text"] = std::string(data.begin(), data.end());
            sim_event(ev);
            lk.lock();
            now = steady::now();
        }
        // The end of a job: the whole job has arrived, the MCU is not
        // paused, and it has carved what it held (the quiet time after the
        // last acknowledgement). A stop ends the job at once instead.
        steady::time_point wake = steady::time_point::max();
        if (!scheduled_.empty()) wake = scheduled_.begin()->first;
        if (job_active_ && !paused_ && quiet_ms_ > 0 && job_complete() && acks_owed_ == 0) {
            auto end_at = last_activity_ + clock_scaled(std::chrono::milliseconds(quiet_ms_));
            if (end_at <= now && (awaiting_action_ || daemon_request_pending())) {
                // The daemon is about to pause or stop (it waits a second
                // before a stop): the MCU waits for that action.
                if (!awaiting_action_) {
                    awaiting_action_ = true;
                    sim_event(sim_event_object("job_end_deferred"));
                }
                end_at = now + std::chrono::milliseconds(1);
            } else if (end_at <= now) {
                end_job("finished");
                lk.unlock();
                reply_now(to_bytes("M6\n"), now);
                lk.lock();
                continue;
            }
            wake = std::min(wake, end_at);
        }
        if (wake == steady::time_point::max()) {
            cv_.wait(lk);
        } else {
            cv_.wait_until(lk, wake);
        }
    }
}

std::string sim_mcu::command(const std::vector<std::string>& args) {
    if (args.empty()) return "sim: mcu needs a subcommand (help)";
    const std::string& sub = args[0];
    auto rest = [&] {
        std::string s;
        for (size_t i = 1; i < args.size(); ++i) s += (i > 1 ? " " : "") + args[i];
        return s;
    };
    auto number = [&](int def) { return args.size() > 1 ? atoi(args[1].c_str()) : def; };
    std::unique_lock<std::mutex> lk(mtx_);
    if (sub == "refuse") {
        refuse_ = number(1);
    } else if (sub == "crc") {
        corrupt_ = number(1);
    } else if (sub == "drop") {
        drop_ = number(1);
    } else if (sub == "withhold") {
        // "withhold A0|A1|A2 N": the next N such actions get no confirmation.
        if (args.size() < 2 || (args[1] != "A0" && args[1] != "A1" && args[1] != "A2")) {
            return "sim: mcu withhold A0|A1|A2 [N]";
        }
        withheld_[static_cast<uint8_t>(strtol(args[1].c_str(), nullptr, 16))] =
            args.size() > 2 ? atoi(args[2].c_str()) : 1;
    } else if (sub == "garble") {
        garble_ = number(1);
    } else if (sub == "refuse-rate" || sub == "crc-rate") {
        double pct = args.size() > 1 ? atof(args[1].c_str()) : 0.0;
        (sub == "refuse-rate" ? refuse_rate_ : crc_rate_) = std::clamp(pct, 0.0, 100.0);
    } else if (sub == "seed") {
        rng_.seed(static_cast<uint32_t>(number(1)));
    } else if (sub == "delay") {
        delay_ms_ = number(0);
    } else if (sub == "pace") {
        pace_ = args.size() > 1 && args[1] == "on";
        line_free_at_ = steady::time_point{};
    } else if (sub == "quiet") {
        quiet_ms_ = number(300);
        cv_.notify_all();
    } else if (sub == "head") {
        head_ = args.size() > 1 ? args[1] : "2";
    } else if (sub == "suite") {
        suite_ = sim_unescape(rest());
    } else if (sub == "version") {
        version_ = sim_unescape(rest());
    } else if (sub == "id") {
        laser_id_ = rest();
    } else if (sub == "measure") {
        // "measure D H", "measure error N", "measure none", "measure delay MS"
        if (args.size() > 2 && args[1] == "error") {
            measure_ = "M130ERROR_" + args[2] + "\n";
        } else if (args.size() > 2 && args[1] == "delay") {
            measure_ms_ = atoi(args[2].c_str());
        } else if (args.size() > 1 && args[1] == "none") {
            measure_.clear();
        } else if (args.size() > 2) {
            measure_ = "M130Z:" + args[1] + "d:" + args[2] + "\n";
        } else {
            return "sim: mcu measure D H | error N | none | delay MS";
        }
    } else if (sub == "send" || sub == "bytes") {
        bytes data;
        if (sub == "send") {
            data = to_bytes(sim_unescape(rest()));
        } else {
            std::string hex;
            for (size_t i = 1; i < args.size(); ++i) hex += args[i];
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                data.push_back(static_cast<uint8_t>(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
            }
        }
        lk.unlock();
        reply_now(data, steady::now());
    } else if (sub == "status") {
        char buf[160];
        snprintf(buf, sizeof buf, "sim: mcu job=%d paused=%d packets=%u bytes=%llu pending=%zu", job_active_,
                 paused_, packets_, static_cast<unsigned long long>(job_bytes_), scheduled_.size());
        return buf;
    } else {
        return "sim: unknown mcu subcommand '" + sub + "'";
    }
    return "sim: ok mcu " + sub;
}

void sim_mcu::register_commands() {
    sim_register_command(
        "mcu",
        "mcu refuse N | crc N | drop N | withhold A0|A1|A2 N | garble N | refuse-rate PCT | crc-rate PCT | seed N | "
        "delay MS | pace on|off | quiet MS | head D|none | "
        "suite TEXT | version TEXT | id TEXT | measure D H|error N|none|delay MS | send TEXT | "
        "bytes HEX | status",
        [this](const std::vector<std::string>& args) { return command(args); });
    sim_register_command("ota", "ota reject 1|2 | silent [N] | status",
                         [this](const std::vector<std::string>& args) { return ota_command(args); });
}

// Lives as long as the process: its threads never end, so it is never
// destroyed (a destructor would wait for them for ever).
sim_mcu& g_sim_mcu = *new sim_mcu;

}  // namespace

bool sim_mcu_start(const std::string& root) { return g_sim_mcu.start(root); }
