// Helpers shared by the integration tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"
#include "util/fileutil.h"
#include "util/md5.h"

// G-code-like text of exactly n bytes.
inline std::string gcode_of_size(size_t n, unsigned seed = 1) {
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "G1 X" + std::to_string(x % 4000 / 10.0).substr(0, 5) + " Y" +
             std::to_string((x >> 8) % 4000) + " S" + std::to_string((x >> 4) % 1000) + "\n";
    }
    s.resize(n);
    return s;
}

inline std::vector<Json::Value> events_named(const sim_driver& sim, const std::string& name) {
    std::vector<Json::Value> out;
    for (auto& ev : sim.events()) {
        if (ev["event"].asString() == name) out.push_back(ev);
    }
    return out;
}

// Frames the MCU took as commands or actions, in order: texts and action
// bytes ("A1") as the event log shows them.
inline std::vector<std::string> mcu_commands(const sim_driver& sim) {
    std::vector<std::string> out;
    for (auto& ev : sim.events()) {
        if (ev["event"].asString() != "frame") continue;
        out.push_back(ev["kind"].asString() == "action" ? ev["byte"].asString()
                                                        : ev["text"].asString());
    }
    return out;
}

inline size_t count_of(const std::vector<std::string>& v, const std::string& x) {
    size_t n = 0;
    for (auto& s : v) n += s == x;
    return n;
}

inline Json::Value json_of(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Waits until the MCU has taken packet `index` of the running job.
inline bool wait_packet(const sim_driver& sim, int index) {
    return sim.wait_event([index](const Json::Value& ev) {
        return ev["event"] == "packet" && ev["index"].isInt() && ev["index"].asInt() >= index;
    });
}

// Places the job file and makes the device Ready.
inline void load_job(sim_driver& sim, const std::string& content) {
    ASSERT_TRUE(write_file_atomic(sim.root() + "/overlay/work/recv.gcode", content));
    ASSERT_EQ(sim.command("fsm ready"), "sim: ok fsm ready");
}

// Waits for the n-th job_end event (1-based) and returns it.
inline Json::Value wait_job_end(const sim_driver& sim, size_t nth = 1,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    Json::Value out;
    wait_until(
        [&] {
            auto ends = events_named(sim, "job_end");
            if (ends.size() < nth) return false;
            out = ends[nth - 1];
            return true;
        },
        timeout);
    return out;
}

// Waits until the device is idle and quiet after its start-up: the state
// machine is past the head query's wait (the idle mode's run handler shows
// idle again after "/process/start" marked a job as started), and the MCU
// has sent every reply it had scheduled (the homing replies), so that no
// start-up reply shares a read with a job's acknowledgement.
inline bool settle(sim_driver& sim) {
    if (!sim.wait_state("mode=0")) return false;
    http_get(sim.http_port(), "/process/start");
    if (!sim.wait_state("mode=0 status_btn=4")) return false;
    return wait_until([&] { return sim.command("mcu status").find("pending=0") != std::string::npos; },
                      std::chrono::seconds(20));
}

// A simulated device started (time scale 0.01 unless given) and settled.
class settled_device : public ::testing::Test {
protected:
    explicit settled_device(double time_scale = 0.01) : time_scale_(time_scale) {}
    void SetUp() override {
        sim_ = std::make_unique<sim_driver>(QRLO_SIM_BINARY, dir_.path(), time_scale_);
        ASSERT_TRUE(sim_->start()) << sim_->stderr_text();
        ASSERT_TRUE(settle(*sim_));
    }
    sim_driver& sim() { return *sim_; }
    // A file of the scratch board ("" when it cannot be read).
    std::string board_file(const std::string& device_path) {
        std::string text;
        read_whole_file(sim().root() + device_path, text);
        return text;
    }
    // The external commands the device ran (recorded, in simulation).
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (auto& ev : events_named(sim(), "command")) out.push_back(ev["cmd"].asString());
        return out;
    }

private:
    double time_scale_;
    scratch_dir dir_{"qrlo_it"};
    std::unique_ptr<sim_driver> sim_;
};
