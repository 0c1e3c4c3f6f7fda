// A scratch board for unit tests: the board root, the simulator's command
// runner and event log, and a fast clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/sim_board.h"
#include "sim/sim_driver.h"
#include "sim/sim_events.h"
#include "sim/sim_runner.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"
#include "util/runner.h"

class rooted_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        root_ = dir_.path();
        ASSERT_TRUE(sim_build_board(root_));
        ASSERT_TRUE(sim_events_open(root_ + "/sim/events.jsonl"));
        set_board_root(root_);
        set_command_runner(std::make_shared<sim_command_runner>(root_));
        set_time_scale(0.001);
        // The lid is closed unless a test opens it.
        put("/sys/class/gpio/gpio40/value", "1\n");
    }
    void TearDown() override {
        set_board_root("");
        set_command_runner(nullptr);
        set_time_scale(1.0);
    }
    std::string rooted(const std::string& device_path) const { return root_ + device_path; }
    std::string read(const std::string& device_path) const {
        std::string s;
        read_whole_file(rooted(device_path), s);
        return s;
    }
    void put(const std::string& device_path, const std::string& content) const {
        auto p = rooted(device_path);
        sim_mkdirs(p.substr(0, p.find_last_of('/')));
        write_file_atomic(p, content);
    }

    scratch_dir dir_{"qrlo_unit"};
    std::string root_;
};

// Lines of the simulator's event log with the given "event" name.
std::vector<Json::Value> events_named(const std::string& root, const std::string& name);

// A pty pair in raw mode standing in for the MCU's UART: the daemon side
// writes to `slave` (installed as fd_serial_mcu), the test reads `master`.
class mcu_line {
public:
    mcu_line();
    ~mcu_line();
    int slave() const { return slave_; }
    int master() const { return master_; }
    // Everything the daemon wrote so far (waits briefly for late bytes).
    std::string drain(int wait_ms = 20);
    // The frames the daemon wrote, as payloads; bytes that do not form a
    // frame fail the test.
    std::vector<std::string> frames(int wait_ms = 20);
    // Makes the MCU say something: the daemon side can read it.
    void mcu_says(const std::string& bytes);

private:
    int master_ = -1;
    int slave_ = -1;
};

std::string frame_of(const std::string& payload);
