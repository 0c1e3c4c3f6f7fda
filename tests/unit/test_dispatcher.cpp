// The MCU reply dispatcher: keyword order, code bytes, errors, focus,
// start-up and head replies, LightBurn relay.
#include <cstring>

#include "core/fsm.h"
#include "lightburn/lightburn.h"
#include "mcu/dispatcher.h"
#include "mcu/serial.h"
#include "tests/unit/test_env.h"

namespace {

// Fixture that clears the shared laser, error and focus state before each test. It talks to the
// dispatcher through a pty that stands in for the MCU line.
class Dispatcher : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        // This scale is smaller than the 0.001 that rooted_test::SetUp sets, so any timed waits in
        // the code under test stay short.
        set_time_scale(1e-6);
        laser_info.flags = 0;
        laser_info.send_state = 0;
        g_error_status = 0;
        g_status_focus = 0;
        // Relay mode is off here, so chunks reach the normal handlers. Only
        // LightBurnModeOnlyRelays turns it on, and it turns it off again.
        lbn_mcu_mode_set(false);
    }
    // One chunk as the reader hands it over; returns what it printed.
    std::string say(const std::string& chunk) {
        // The buffer is zero-filled, so for any chunk shorter than 4096 bytes a NUL byte follows
        // the chunk's last byte.
        char buf[4096] = {0};
        memcpy(buf, chunk.data(), chunk.size());
        // Stdout is captured around the single dispatch call, so the returned text is only what
        // this chunk printed.
        testing::internal::CaptureStdout();
        dispatch_mcu_chunk(line_.slave(), buf, static_cast<int>(chunk.size()));
        return testing::internal::GetCapturedStdout();
    }
    // The mode change may send frames to the MCU. The 1 ms drain discards them so that a later
    // frames() check sees only what the chunk caused.
    void enter(MOTOR_CTRL_STATUS m) {
        control_change_status(m);
        line_.drain(1);
    }
    static bool has(const std::string& out, const std::string& s) {
        return out.find(s) != std::string::npos;
    }
    // The constructor installs its slave end as fd_serial_mcu, so anything the dispatcher sends
    // lands in this pty.
    mcu_line line_;
};

}  // namespace

// Each case pairs text printed by the handler that should run with text a later keyword's handler
// would print. Seeing the first and not the second shows that a chunk reaches exactly one handler.
// For example, "$HOK1ERR:22M6" reports axis y and prints no "error:", although ERR:22 follows.
TEST_F(Dispatcher, OneHandlerPerChunkInKeywordOrder) {
    struct {
        const char* chunk;
        const char* printed;  // what the chosen handler prints
        const char* absent;   // what a later handler would have printed
    } cases[] = {
        {"$HOK1ERR:22M6", "axis y ok", "error:"},
        {"$HOK7", "unknow axis data", "status:"},
        {"ERR:22M130Z:1d:2\n", "error:6,ERR:22", "process_focus:"},
        {"M130Z:1d:2\nM6", "process_focus:", "finished curving1"},
        {"Dis:12M26S1", "", "query laser header"},
        {"\xB0M28", "query suite status", "finished curving1"},
    };
    enter(MOTOR_CTRL_IDLE);
    for (const auto& c : cases) {
        std::string out = say(c.chunk);
        // The Dis:12 case has no expected text; it checks only that the M26 handler did not run.
        if (*c.printed) {
            EXPECT_TRUE(has(out, c.printed)) << c.chunk << " -> " << out;
        }
        EXPECT_FALSE(has(out, c.absent)) << c.chunk << " -> " << out;
    }
}

// M6 is found even in the middle of other text, and it moves a working job to FINISH with both
// status counters at 3.
TEST_F(Dispatcher, M6AnywhereEndsTheJob) {
    enter(MOTOR_CTRL_WORKING);
    std::string out = say("\xB0 G1 M6 done");
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_FINISH);
    EXPECT_TRUE(laser_flag_test(finish_flag));
    EXPECT_EQ(status_btn.load(), 3);
    EXPECT_EQ(status_carving.load(), 3);
    // The acknowledgement in front of it is lost.
    EXPECT_EQ(laser_info.send_state.load(), 0);
}

// Walks through the single-byte replies. Acknowledgement and refusals set send_state to 1, -1 or
// -2, and the refusals also set status_carving to 20 or 21. Pause, resume and cancel then follow.
TEST_F(Dispatcher, CodeBytes) {
    enter(MOTOR_CTRL_WORKING);
    say("\xB0");
    EXPECT_EQ(laser_info.send_state.load(), 1);
    // Text after the code byte does not stop it counting as an acknowledgement.
    say("\xB0 trailing text");
    EXPECT_EQ(laser_info.send_state.load(), 1);
    say("\xB1");
    EXPECT_EQ(laser_info.send_state.load(), -1);
    EXPECT_EQ(status_carving.load(), 20);
    say("\xB2");
    EXPECT_EQ(laser_info.send_state.load(), -2);
    EXPECT_EQ(status_carving.load(), 21);

    say("\xA1");
    EXPECT_TRUE(laser_flag_test(paused_flag));
    EXPECT_EQ(status_carving.load(), 0);
    EXPECT_EQ(status_btn.load(), 0);
    EXPECT_FALSE(flag_carving.load());
    say("\xA0");
    EXPECT_TRUE(laser_flag_test(resume_flag));
    EXPECT_EQ(status_carving.load(), 1);
    EXPECT_EQ(status_btn.load(), 2);
    EXPECT_TRUE(flag_carving.load());

    // The received G-code file is created here so that the cancel byte can be seen deleting it.
    put("/overlay/work/recv.gcode", "G1\n");
    std::string out = say("\xA2");
    EXPECT_FALSE(file_exists(rooted("/overlay/work/recv.gcode")));
    EXPECT_TRUE(laser_flag_test(stoped_flag));
    EXPECT_TRUE(laser_flag_test(finish_flag));
    EXPECT_EQ(status_carving.load(), 3);
    EXPECT_EQ(status_btn.load(), 3);
    EXPECT_TRUE(has(out, "current task cancel or finished status_carving:3,status_btn:3\n"));

    // Plain "OK" is echoed back. An unknown code byte is printed in hex. Unknown "M" text is not
    // reported as an undefined command.
    EXPECT_TRUE(has(say("OK"), "OK\n"));
    EXPECT_TRUE(has(say("\x99"), " undefine mcu cmd:99\n"));
    EXPECT_FALSE(has(say("M999"), "undefine"));
}

// In FINISH the two refusal bytes change neither send_state nor status_carving, so a finished job
// keeps its final state.
TEST_F(Dispatcher, RefusalsAreIgnoredInFinish) {
    enter(MOTOR_CTRL_FINISH);
    status_carving = 3;
    laser_info.send_state = 1;
    say("\xB1");
    say("\xB2");
    EXPECT_EQ(laser_info.send_state.load(), 1);
    EXPECT_EQ(status_carving.load(), 3);
}

// Covers which ERR codes are stored, which act on the machine, and that a repeated code prints its
// trace only once.
TEST_F(Dispatcher, ErrorCodesWithRepeatSuppression) {
    enter(MOTOR_CTRL_WORKING);
    // Code 0 is ignored until another code has come.
    EXPECT_FALSE(has(say("ERR:0\n"), "process_error-"));
    EXPECT_EQ(g_error_status.load(), 0);

    std::string out = say("ERR:3\n");
    EXPECT_TRUE(has(out, "error:3\n"));
    EXPECT_EQ(g_error_status.load(), 3);
    // The same code again: only the first trace.
    out = say("ERR:3\n");
    EXPECT_TRUE(has(out, "error:6,ERR:3"));
    EXPECT_FALSE(has(out, "process_error-"));

    // 1 sends the pause action.
    say("ERR:1\n");
    // ERR:1 writes exactly one frame to the MCU, and its payload is the pause byte.
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"\xA1"});
    // 20 and 21 ask for a pause at the packet boundary.
    laser_info.flags = 0;
    say("ERR:20\n");
    EXPECT_TRUE(laser_flag_test(pause_cmd_flag));
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    // 4 ends in idle.
    say("ERR:4\n");
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    // Codes 5, 19, 23 and -2 fall outside the handled set. Codes 2, 13 and 22 below are handled
    // without that message, and the last of them, 22, is left in g_error_status.
    for (const char* unknown : {"ERR:5\n", "ERR:19\n", "ERR:23\n", "ERR:-2\n"}) {
        EXPECT_TRUE(has(say(unknown), "unknown error value")) << unknown;
    }
    for (const char* quiet : {"ERR:2\n", "ERR:13\n", "ERR:22\n"}) {
        EXPECT_FALSE(has(say(quiet), "unknown error value")) << quiet;
    }
    EXPECT_EQ(g_error_status.load(), 22);
}

TEST_F(Dispatcher, FocusReplies) {
    enter(MOTOR_CTRL_AUTO_FOCUS);
    g_status_focus = 1;
    say("M130Z:12.5d:3.25\n");
    // With g_status_focus at 1 (waiting), a result moves it to 2 and stores both numbers: 12.5 as
    // the distance and 3.25 as the height.
    EXPECT_EQ(g_status_focus.load(), 2);
    EXPECT_FLOAT_EQ(focus_distance.load(), 12.5f);
    EXPECT_FLOAT_EQ(focus_height_z.load(), 3.25f);

    // A result that nobody waits for only resets both values.
    say("M130Z:40.0d:9.0\n");
    // Status 2 means no measurement is waiting, so the values 40.0 and 9.0 are dropped and both
    // stored values return to 0.
    EXPECT_FLOAT_EQ(focus_distance.load(), 0.0f);
    EXPECT_FLOAT_EQ(focus_height_z.load(), 0.0f);
    EXPECT_EQ(g_status_focus.load(), 2);

    // At most seven characters of each number; no "d" gives height 0.
    g_status_focus = 1;
    say("M130Z:123456789\n");
    // "123456789" cut to seven characters becomes 1234567.
    EXPECT_FLOAT_EQ(focus_distance.load(), 1234567.0f);
    EXPECT_FLOAT_EQ(focus_height_z.load(), 0.0f);

    g_status_focus = 1;
    std::string out = say("M130ERROR_3\n");
    // The id 3 is printed as "errid:3-3", and status 3 marks the failed measurement.
    EXPECT_TRUE(has(out, "errid:3-3\n"));
    EXPECT_EQ(g_status_focus.load(), 3);

    // "ERROR" without an id ends the measurement but reports no id.
    g_status_focus = 1;
    out = say("M130 ERROR\n");
    EXPECT_FALSE(has(out, "errid:"));
    EXPECT_EQ(g_status_focus.load(), 3);
}

// Each M26 reply in init gets its own next mode, frames sent and printed text. Every reply is also
// stored whole in g_buff_cmd_mcu.
TEST_F(Dispatcher, LaserHeadRepliesInInit) {
    struct {
        const char* reply;
        MOTOR_CTRL_STATUS mode_after;
        std::vector<std::string> sent;
        const char* printed;
    } cases[] = {
        {"M26S1\n", MOTOR_CTRL_IDLE, {"$H\n"}, "laser header keep 45 degree status"},
        {"M26S2\n", MOTOR_CTRL_INIT, {"M28\n\r"}, "laser header keep vertical status"},
        {"M26S0\n", MOTOR_CTRL_IDLE, {}, "return origin position fail"},
        {"M26S7\n", MOTOR_CTRL_INIT, {}, "laser header keep undefined status"},
    };
    for (const auto& c : cases) {
        // Going through IDLE first makes each case start from a fresh entry into INIT, and the
        // drains inside enter() drop that entry's frames.
        enter(MOTOR_CTRL_IDLE);
        enter(MOTOR_CTRL_INIT);
        std::string out = say(c.reply);
        EXPECT_EQ(get_cur_status(), c.mode_after) << c.reply;
        EXPECT_EQ(line_.frames(), c.sent) << c.reply;
        EXPECT_TRUE(has(out, c.printed)) << out;
        // The dispatcher fills g_buff_cmd_mcu, so the test reads it only while holding its mutex.
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        EXPECT_STREQ(g_buff_cmd_mcu, c.reply);
    }
    // Outside init a head reply only refreshes the buffer.
    enter(MOTOR_CTRL_IDLE);
    say("M26S1\n");
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    EXPECT_TRUE(line_.frames().empty());
}

TEST_F(Dispatcher, SuiteAndCoordinateReplies) {
    enter(MOTOR_CTRL_IDLE);
    enter(MOTOR_CTRL_INIT);
    // In init, an M28 reply sends "$H\n" and then the \xC1 byte, in that order, and leaves the
    // machine idle.
    say("M28S1H0\n");
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"$H\n", "\xC1"}));

    // In any other mode: stored from its second byte, and idle.
    enter(MOTOR_CTRL_READY);
    say("M28S1H1\n");
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    EXPECT_TRUE(line_.frames().empty());
    {
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        EXPECT_STREQ(g_buff_cmd_mcu, "28S1H1\n");
    }
    // An M27 coordinate reply is stored the same way, without its leading "M".
    say("M27 X1.000 Y2.000\n");
    std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
    EXPECT_STREQ(g_buff_cmd_mcu, "27 X1.000 Y2.000\n");
}

// Both serial descriptors point at pty slaves. In relay mode the dispatcher prints nothing and
// changes no state. It forwards each chunk byte for byte, in order, to the LightBurn line.
TEST_F(Dispatcher, LightBurnModeOnlyRelays) {
    mcu_line lightburn;
    fd_serial_mcu = line_.slave();
    fd_serial_lightburn = lightburn.slave();
    lbn_mcu_mode_set(true);
    enter(MOTOR_CTRL_WORKING);
    std::string out = say("\xB0");
    EXPECT_EQ(out, "");
    EXPECT_EQ(laser_info.send_state.load(), 0);
    say("ERR:20\n");
    EXPECT_EQ(g_error_status.load(), 0);
    EXPECT_EQ(lightburn.drain(), "\xB0" "ERR:20\n");
    // Both are reset before the local pty closes at the end of scope, so later tests see neither
    // relay mode nor a stale descriptor.
    lbn_mcu_mode_set(false);
    fd_serial_lightburn = -1;
}
