// Job streaming: packets, re-sends, pause and stop at packet boundaries,
// the end of the stream.
#include "core/fsm.h"
#include "core/modes.h"
#include "mcu/dispatcher.h"
#include "mcu/serial.h"
#include "mcu/stream.h"
#include "tests/unit/test_env.h"

namespace {

std::string job_bytes(size_t n) {
    std::string s;
    while (s.size() < n) s += "G1 X" + std::to_string(s.size() % 997) + " Y1\n";
    s.resize(n);
    return s;
}

class Streaming : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        // Pauses vanish; counts of calls are what the tests look at.
        set_time_scale(1e-12);
    }
    // Places a job, makes the device Ready and clicks: packet 0 goes out.
    void start_job(size_t size) {
        job_ = job_bytes(size);
        put("/overlay/work/recv.gcode", job_);
        control_change_status(MOTOR_CTRL_READY);
        ctrl_change_to_start();
        ASSERT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    }
    std::string packet(uint32_t i) const { return job_.substr(i * 512, 512); }
    // The MCU confirms the pause, the lid is closed, a resume is asked for
    // and confirmed: the resumed packet (if any) goes out.
    void confirm_pause_then_resume() {
        device_is_paused();
        pausing_mode_run(nullptr);
        status_current_door = 1;
        ctrl_change_to_Resume();
        device_is_Resume();
        Resuming_mode_run(nullptr);
    }
    void run(int calls = 1) {
        for (int i = 0; i < calls; ++i) working_mode_run(nullptr);
    }
    mcu_line line_;
    std::string job_;
};

}  // namespace

TEST(PacketCount, FileSizes) {
    scratch_dir dir;
    struct {
        size_t size;
        uint32_t count;
    } cases[] = {{0, 0}, {1, 1}, {512, 1}, {1024, 2}, {1025, 3}};
    for (const auto& c : cases) {
        std::string p = dir.path() + "/f";
        write_file_atomic(p, std::string(c.size, 'x'));
        EXPECT_EQ(get_file_count(p), c.count) << c.size;
    }
    EXPECT_EQ(get_file_count(dir.path() + "/missing"), 0u);
}

TEST_F(Streaming, PacketsGoOneAtATimeUntilTheLastIsAccepted) {
    start_job(1025);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{packet(0)});
    run(5);  // no reply yet: nothing more is sent
    EXPECT_TRUE(line_.frames(1).empty());

    serial_send_is_ok();
    run();
    EXPECT_EQ(laser_info.pkg_index.load(), 1u);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{packet(1)});
    serial_send_is_ok();
    run();
    std::vector<std::string> last = line_.frames();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].size(), 1u);

    // The last packet's acceptance: finished sending, file gone, still working.
    serial_send_is_ok();
    run();
    EXPECT_TRUE(laser_flag_test(send_finish_flag));
    EXPECT_FALSE(file_exists(rooted("/overlay/work/recv.gcode")));
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_TRUE(line_.frames(1).empty());

    // The MCU's end of the job.
    device_is_Finish();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_FINISH);
    EXPECT_FALSE(laser_flag_test(finish_flag));
}

TEST_F(Streaming, RefusedPacketGoesAgainOnThe102ndCall) {
    start_job(1024);
    line_.frames();
    serial_send_is_notok();
    run(101);
    EXPECT_TRUE(line_.frames(1).empty());
    run();
    EXPECT_EQ(line_.frames(), std::vector<std::string>{packet(0)});
    EXPECT_EQ(laser_info.send_state.load(), 0);
    EXPECT_EQ(laser_info.pkg_index.load(), 0u);
}

TEST_F(Streaming, CrcErrorGetsTheInterruptThenTheSamePacket) {
    start_job(1024);
    line_.frames();
    serial_send_is_crc_err();
    run(50);
    EXPECT_TRUE(line_.frames(1).empty());
    run();
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"\xFF", packet(0)}));
    EXPECT_EQ(laser_info.send_state.load(), 0);
    // The counter started again: a second CRC error waits as long.
    serial_send_is_crc_err();
    run(50);
    EXPECT_TRUE(line_.frames(1).empty());
    run();
    EXPECT_EQ(line_.frames().size(), 2u);
}

TEST_F(Streaming, PauseOnAnAcceptedPacketResumesWithTheNextOne) {
    start_job(2048);
    line_.frames();
    ctrl_change_to_Pause();
    run(3);  // waits for the reply to the packet in flight
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    serial_send_is_ok();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSING);
    EXPECT_EQ(laser_info.pkg_index.load(), 1u);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"\xA1"});

    device_is_paused();
    pausing_mode_run(nullptr);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSED);
    status_current_door = 1;
    ctrl_change_to_Resume();
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"\xA0"});
    device_is_Resume();
    Resuming_mode_run(nullptr);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{packet(1)});
}

TEST_F(Streaming, PauseOnARefusedPacketResumesWithTheSameOne) {
    start_job(2048);
    line_.frames();
    serial_send_is_ok();
    run();
    line_.frames();
    ctrl_change_to_Pause();
    serial_send_is_notok();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSING);
    EXPECT_EQ(laser_info.pkg_index.load(), 1u);
    confirm_pause_then_resume();
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"\xA1", "\xA0", packet(1)}));
}

// The MCU waits for 0xFF before a packet it reported damaged comes again,
// also when a pause came between.
TEST_F(Streaming, PauseOnADamagedPacketResumesWithTheInterruptFirst) {
    start_job(2048);
    line_.frames();
    ctrl_change_to_Pause();
    serial_send_is_crc_err();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSING);
    confirm_pause_then_resume();
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"\xA1", "\xA0", "\xFF", packet(0)}));
}

TEST_F(Streaming, StopOnAnAcceptedPacketSendsTheStopTwice) {
    start_job(2048);
    line_.frames();
    ctrl_change_to_stop();
    serial_send_is_ok();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_STOPPING);
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"\xA2", "\xA2"}));
    EXPECT_FALSE(laser_flag_test(stop_cmd_flag));
}

TEST_F(Streaming, StopOnARefusedPacketGoesStraightToStopping) {
    start_job(2048);
    line_.frames();
    ctrl_change_to_stop();
    serial_send_is_crc_err();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_STOPPING);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"\xA2"});
}

TEST_F(Streaming, EmptyJobSendsNothingAndWaits) {
    start_job(0);
    EXPECT_TRUE(line_.frames(1).empty());
    run(10);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(laser_info.send_state.load(), 0);
}

TEST_F(Streaming, ResumeAfterTheLastAcceptedPacketSendsNothing) {
    start_job(512);
    line_.frames();
    ctrl_change_to_Pause();
    serial_send_is_ok();
    run();
    ASSERT_EQ(get_cur_status(), MOTOR_CTRL_PAUSING);
    EXPECT_EQ(laser_info.pkg_index.load(), laser_info.all_count.load());
    confirm_pause_then_resume();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"\xA1", "\xA0"}));
    // The stream is complete: the MCU's end leads to the finish.
    EXPECT_TRUE(laser_flag_test(send_finish_flag));
    device_is_Finish();
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_FINISH);
}

// The MCU reader sends the next packet itself when its acceptance comes
// and nothing is pending; a pending request is left to the run handler.
TEST_F(Streaming, TheReaderSendsTheNextPacketUnlessARequestIsPending) {
    start_job(2048);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{packet(0)});
    serial_send_is_ok();
    EXPECT_EQ(line_.frames(), std::vector<std::string>{packet(1)});
    EXPECT_EQ(laser_info.pkg_index.load(), 1u);
    EXPECT_EQ(laser_info.send_state.load(), 0);

    ctrl_change_to_Pause();
    serial_send_is_ok();
    EXPECT_TRUE(line_.frames(1).empty());
    run();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSING);
    EXPECT_EQ(laser_info.pkg_index.load(), 2u);
    // An acceptance with no packet in flight sends nothing.
    control_change_status(MOTOR_CTRL_WORKING);
    line_.frames(1);
    serial_send_is_ok();
    EXPECT_TRUE(line_.frames(1).empty());
    EXPECT_EQ(laser_info.pkg_index.load(), 2u);
}

// A stop never waits for ever: with nothing in flight it goes at once,
// with a reply that does not come it goes once its bound has passed (here
// at once: the clock runs a trillion times fast).
TEST_F(Streaming, AStopWithoutAReplyGoesAnyway) {
    for (size_t size : {0u, 2048u}) {
        SCOPED_TRACE(size);
        start_job(size);
        line_.frames(1);
        ctrl_change_to_stop();
        EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
        run();
        EXPECT_EQ(get_cur_status(), MOTOR_CTRL_STOPPING);
        EXPECT_EQ(line_.frames(), std::vector<std::string>{"\xA2"});
        EXPECT_FALSE(laser_flag_test(stop_cmd_flag));
    }
}

// Leaving the working mode some other way with a stop pending sends the
// stop on the way out, once.
TEST_F(Streaming, LeavingWorkWithAStopPendingSendsTheStop) {
    start_job(2048);
    line_.frames(1);
    ctrl_change_to_stop();
    control_change_status(MOTOR_CTRL_READY);  // a new job was loaded
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"\xA2"});
    EXPECT_FALSE(laser_flag_test(stop_cmd_flag));
    EXPECT_EQ(job_file_handle(), -1);
    // The MCU's confirmation leaves the new job's file alone.
    job_file_stored();
    put("/overlay/work/recv.gcode", "G1 new\n");
    process_carve(line_.slave(), 3, "\xA2", 1);
    EXPECT_TRUE(file_exists(rooted("/overlay/work/recv.gcode")));
}
