// The mode handlers: retries and time-outs counted in calls, and what
// each mode sends and reports.
#include <cstring>

#include "core/fsm.h"
#include "core/modes.h"
#include "mcu/dispatcher.h"
#include "tests/unit/test_env.h"

namespace {
// Fixture for the mode tests: it sets the time scale to 1e-12 before every test and clears
// laser_info.flags, so no flag left by an earlier test changes what a mode does on entry or when
// it runs.
class Modes : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        set_time_scale(1e-12);
        laser_info.flags = 0;
    }
    // Switches mode through control_change_status and checks that the switch took; ASSERT_EQ in a
    // void helper only returns from the helper, so the calling test keeps running after a failed
    // switch.
    void enter(MOTOR_CTRL_STATUS m) {
        control_change_status(m);
        ASSERT_EQ(get_cur_status(), m);
    }
    // Calls the current mode's run handler n times.
    void run(int n) {
        for (int i = 0; i < n; ++i) control_run();
    }
    // The test's end of the MCU line; the tests read what the modes sent through frames() and
    // frames(1), and a call whose result is thrown away clears the frames left by earlier steps.
    mcu_line line_;
};
}  // namespace

// In each row, silent_calls is the most run calls that send nothing and keep the mode. The next
// call fires. For example, pausing sends its frame on entry, stays quiet for 10001 calls, and on
// call 10002 sends the same frame again and stays pausing. Finish and auto focus send nothing on
// entry; when they fire they send their frames and go to idle.
TEST_F(Modes, RetriesAndTimeOutsFireOnTheCallAfterTheLimit) {
    struct {
        MOTOR_CTRL_STATUS mode;
        int silent_calls;
        std::vector<std::string> on_entry;
        std::vector<std::string> on_fire;
        MOTOR_CTRL_STATUS after;
    } cases[] = {
        {MOTOR_CTRL_PAUSING, 10001, {"\xA1"}, {"\xA1"}, MOTOR_CTRL_PAUSING},
        {MOTOR_CTRL_RESUMING, 10001, {"\xA0"}, {"\xA0"}, MOTOR_CTRL_RESUMING},
        {MOTOR_CTRL_STOPPING, 1001, {"\xA2"}, {"\xA2"}, MOTOR_CTRL_STOPPING},
        {MOTOR_CTRL_FINISH, 31, {}, {"M14S0\r\nM15S0\n"}, MOTOR_CTRL_IDLE},
        {MOTOR_CTRL_AUTO_FOCUS, 20001, {}, {"M131\r\n"}, MOTOR_CTRL_IDLE},
    };
    for (const auto& c : cases) {
        // Each row starts from idle, and the frames are read off before entering, so a frame from
        // the previous row cannot be taken for this row's entry frame.
        enter(MOTOR_CTRL_IDLE);
        line_.frames(1);
        enter(c.mode);
        EXPECT_EQ(line_.frames(1), c.on_entry) << c.mode;
        run(c.silent_calls);
        EXPECT_TRUE(line_.frames(1).empty()) << c.mode;
        EXPECT_EQ(get_cur_status(), c.mode);
        run(1);
        // Plain frames() here, to get the whole frame list the firing call produced.
        EXPECT_EQ(line_.frames(), c.on_fire) << c.mode;
        EXPECT_EQ(get_cur_status(), c.after) << c.mode;
    }
}

// Entering finish sets status_btn to 3 and deletes the received job file; 32 calls are the 31
// silent ones from the table plus the one that fires, which sets status_btn to 4 and goes to idle.
TEST_F(Modes, FinishResetsTheJobStatus) {
    put("/overlay/work/recv.gcode", "G1\n");
    enter(MOTOR_CTRL_FINISH);
    EXPECT_EQ(status_btn.load(), 3);
    EXPECT_FALSE(file_exists(rooted("/overlay/work/recv.gcode")));
    run(32);
    EXPECT_EQ(status_btn.load(), 4);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
}

TEST_F(Modes, ConfirmationsEndTheRetries) {
    enter(MOTOR_CTRL_PAUSING);
    // The pausing handler sees the confirmation on its next call and moves to paused.
    device_is_paused();
    run(1);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSED);
    // While paused the pause request stays recorded.
    laser_flag_clear(pause_cmd_flag);
    run(1);
    EXPECT_TRUE(laser_flag_test(pause_cmd_flag));

    // The frames are read off so the stopping frame sent on entry is not left queued.
    enter(MOTOR_CTRL_STOPPING);
    line_.frames(1);
    device_is_Stoped();
    testing::internal::CaptureStdout();
    run(1);
    std::string out = testing::internal::GetCapturedStdout();
    // Through a brief working mode to idle.
    EXPECT_NE(out.find("is Stoped\r"), std::string::npos);
    EXPECT_NE(out.find("change to working\r"), std::string::npos);
    // find returns npos when the text is missing, and npos compares larger than any position, so
    // this check also fails if the exit message is missing.
    EXPECT_LT(out.find("Stoping_mode_exit"), out.find("change to working\r"));
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
}

// The command buffer is zeroed under g_buff_cmd_mcu_mtx, the same mutex taken below when a reply
// is written into it. With nothing in the buffer, one init call prints "no laser header", goes to
// idle and sends one query frame.
TEST_F(Modes, InitQueriesTheLaserHead) {
    {
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        memset(g_buff_cmd_mcu, 0, sizeof g_buff_cmd_mcu);
    }
    enter(MOTOR_CTRL_IDLE);
    enter(MOTOR_CTRL_INIT);
    testing::internal::CaptureStdout();
    run(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no laser header"), std::string::npos);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"M26\n\r"});

    enter(MOTOR_CTRL_INIT);
    {
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        strcpy(g_buff_cmd_mcu, "M26S2\n");
    }
    // laserheader_detect is called directly here, not through control_run, so it reports the
    // header without changing the mode.
    EXPECT_EQ(laserheader_detect(), 1);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_INIT);
}

TEST_F(Modes, IdleRunShowsIdle) {
    enter(MOTOR_CTRL_IDLE);
    // status_btn is set to a value other than 4 first, so the check shows that the idle run itself
    // writes 4.
    status_btn = 2;
    run(1);
    EXPECT_EQ(status_btn.load(), 4);
}

// The job goes from ready to working, then to paused, and is resumed with the door status at 1.
// The resume must clear a pause request that the paused handler records on its last call. If it
// did not, the job would reach working with pause_cmd_flag still set.
TEST_F(Modes, AStalePauseRequestDoesNotPauseTheResumedJob) {
    put("/overlay/work/recv.gcode", std::string(2048, 'G'));
    enter(MOTOR_CTRL_READY);
    ctrl_change_to_start();
    enter(MOTOR_CTRL_PAUSED);
    status_current_door = 1;
    ctrl_change_to_Resume();
    ASSERT_EQ(get_cur_status(), MOTOR_CTRL_RESUMING);
    // The paused run handler's last call, racing with the resume.
    paused_mode_run(nullptr);
    device_is_Resume();
    run(1);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_FALSE(laser_flag_test(pause_cmd_flag));
}
