// The device state machine: the mode table, the mode change and its lock,
// the job flag bits and the command transitions.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "core/fsm.h"
#include "core/modes.h"
#include "tests/unit/test_env.h"

namespace {

// One record per handler call: which handler ran, the mode index its template was built for, and
// the mode get_cur_status reported while it ran, so tests can tell whether the stored mode had
// changed before init or exit was called.
struct handler_call {
    std::string what;
    int mode;
    int cur_at_call;
};

// Guards g_calls; handlers may be called from several threads at once in
// ConcurrentChangesNeverOverlap.
std::mutex g_rec_mtx;
std::vector<handler_call> g_calls;
// Count of init or exit handlers running right now; any value above one means two mode changes
// overlapped.
std::atomic<int> g_inside{0};
// Highest value g_inside has reached since SetUp; a run of changes that never overlap leaves it at
// 1.
std::atomic<int> g_max_inside{0};

// Run handlers are appended without touching g_inside, so a run beside a mode change never counts
// as an overlap. Init and exit calls raise g_inside, lift the peak, record under the mutex, then
// drop g_inside, so the recorded span lies inside the counted one.
void record(const char* what, int mode) {
    if (strcmp(what, "run") == 0) {
        // Run handlers run outside the lock, beside mode changes.
        std::lock_guard<std::mutex> lk(g_rec_mtx);
        g_calls.push_back({what, mode, get_cur_status()});
        return;
    }
    int now = ++g_inside;
    int prev = g_max_inside.load();
    // compare_exchange_weak reloads prev when it fails, so the loop stops as soon as the peak is
    // already at least now or the store lands; a spurious failure only retries.
    while (now > prev && !g_max_inside.compare_exchange_weak(prev, now)) {
    }
    {
        std::lock_guard<std::mutex> lk(g_rec_mtx);
        g_calls.push_back({what, mode, get_cur_status()});
    }
    --g_inside;
}

// Each N gives a separate function, so the handler pointer in a row alone tells which mode was
// entered, left or run.
template <int N>
void rec_init() {
    record("init", N);
}
template <int N>
void rec_exit() {
    record("exit", N);
}
template <int N>
void rec_run(void*) {
    record("run", N);
}

template <size_t... I>
constexpr std::array<st_motion_mode, 14> make_table(std::index_sequence<I...>) {
    return {{{static_cast<int>(I), rec_init<I>, rec_run<I>, rec_exit<I>}...,
             {MOTOR_CTRL_RESERVED, nullptr, nullptr, nullptr},
             {MOTOR_CTRL_NONE, nullptr, nullptr, nullptr}}};
}
// Built once with twelve indices, matching the twelve modes that have real handlers in the device
// table.
const std::array<st_motion_mode, 14> k_recording_table = make_table(std::make_index_sequence<12>{});

class RecordingFsm : public ::testing::Test {
protected:
    // The change to RESERVED comes before the clear, so whatever exit the previous test's mode
    // makes is thrown away; every test then starts from a row with no exit handler.
    void SetUp() override {
        fsm_set_motion_table(k_recording_table.data());
        control_change_status(MOTOR_CTRL_RESERVED);  // a row without handlers
        std::lock_guard<std::mutex> lk(g_rec_mtx);
        g_calls.clear();
        g_max_inside = 0;
    }
    void TearDown() override { fsm_set_motion_table(nullptr); }
    // Returns a copy taken under the lock so assertions never read g_calls while a thread appends.
    std::vector<handler_call> calls() {
        std::lock_guard<std::mutex> lk(g_rec_mtx);
        return g_calls;
    }
};

}  // namespace

// Checks the device's own table: for every row, status equals the index, the first twelve rows
// hold the named handlers in this order, and later rows hold none.
TEST(MotionTable, RowsHoldTheirModesHandlers) {
    struct row {
        void (*init)();
        void (*run)(void*);
        void (*exit)();
    } expected[12] = {
        {idle_mode_init, idle_mode_run, idle_mode_exit},
        {init_mode_init, init_mode_run, init_mode_exit},
        {Ready_mode_init, Ready_mode_run, Ready_mode_exit},
        {working_mode_init, working_mode_run, working_mode_exit},
        {lightburn_mode_init, lightburn_mode_run, lightburn_mode_exit},
        {pausing_mode_init, pausing_mode_run, pausing_mode_exit},
        {paused_mode_init, paused_mode_run, paused_mode_exit},
        {Resuming_mode_init, Resuming_mode_run, Resuming_mode_exit},
        {Finish_mode_init, Finish_mode_run, Finish_mode_exit},
        {Stoping_mode_init, Stoping_mode_run, Stoping_mode_exit},
        {auto_focus_mode_init, auto_focus_mode_run, auto_focus_mode_exit},
        {ota_mode_init, ota_mode_run, ota_mode_exit},
    };
    for (int i = 0; i < k_motion_mode_count; ++i) {
        EXPECT_EQ(motion_control[i].status, i);
        if (i < 12) {
            EXPECT_EQ(motion_control[i].init, expected[i].init) << i;
            EXPECT_EQ(motion_control[i].run, expected[i].run) << i;
            EXPECT_EQ(motion_control[i].exit, expected[i].exit) << i;
        } else {
            EXPECT_EQ(motion_control[i].init, nullptr);
            EXPECT_EQ(motion_control[i].run, nullptr);
            EXPECT_EQ(motion_control[i].exit, nullptr);
        }
    }
}

// Trace from RESERVED: to IDLE calls only init<IDLE>, which still sees RESERVED; to READY calls
// exit<IDLE> then init<READY>, which sees IDLE; only then is READY stored, and control_run calls
// run<READY>: four records.
TEST_F(RecordingFsm, ExitThenInitThenStore) {
    control_change_status(MOTOR_CTRL_IDLE);
    control_change_status(MOTOR_CTRL_READY);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_READY);
    control_run();

    auto c = calls();
    ASSERT_EQ(c.size(), 4u);
    // Leaving a row without handlers runs only the new mode's init.
    EXPECT_EQ(c[0].what, "init");
    EXPECT_EQ(c[0].mode, MOTOR_CTRL_IDLE);
    EXPECT_EQ(c[0].cur_at_call, MOTOR_CTRL_RESERVED);
    // Init handlers still see the old mode.
    EXPECT_EQ(c[1].what, "exit");
    EXPECT_EQ(c[1].mode, MOTOR_CTRL_IDLE);
    EXPECT_EQ(c[2].what, "init");
    EXPECT_EQ(c[2].mode, MOTOR_CTRL_READY);
    EXPECT_EQ(c[2].cur_at_call, MOTOR_CTRL_IDLE);
    EXPECT_EQ(c[3].what, "run");
    EXPECT_EQ(c[3].mode, MOTOR_CTRL_READY);
}

// Only the first change records a call (init of PAUSED); the repeat is only logged, with the old
// and new mode both PAUSED.
TEST_F(RecordingFsm, ChangeToTheCurrentModeRunsNothing) {
    control_change_status(MOTOR_CTRL_PAUSED);
    testing::internal::CaptureStdout();
    control_change_status(MOTOR_CTRL_PAUSED);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_NE(out.find("control_change_status["), std::string::npos);
    EXPECT_NE(out.find("]-6-6\n"), std::string::npos);
}

// A change forced after a wait happens only if no change came meanwhile,
// even one that came back to the same mode.
TEST_F(RecordingFsm, CompareAndChangeLeavesAChangeMadeMeanwhile) {
    // The ticket is taken when WORKING is entered; the later READY and WORKING changes leave the
    // mode equal to the ticket's, yet the ticket is stale, so the guarded change is refused and no
    // handler runs.
    const mode_ticket working = control_change_status_ticketed(MOTOR_CTRL_WORKING);
    EXPECT_EQ(working.mode, MOTOR_CTRL_WORKING);
    control_change_status(MOTOR_CTRL_READY);
    control_change_status(MOTOR_CTRL_WORKING);  // a new job started meanwhile
    const size_t before = calls().size();
    EXPECT_FALSE(control_change_status_if(working, MOTOR_CTRL_IDLE));
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(calls().size(), before);

    // A ticket taken now matches, so the guarded change to IDLE goes ahead.
    const mode_ticket now = control_status_ticket();
    EXPECT_TRUE(control_change_status_if(now, MOTOR_CTRL_IDLE));
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    // A change to the current mode is no change.
    const mode_ticket idle = control_status_ticket();
    control_change_status(MOTOR_CTRL_IDLE);
    EXPECT_TRUE(control_change_status_if(idle, MOTOR_CTRL_READY));
}

// Six threads make 1500 random changes each while a seventh calls control_run without pause; the
// checks afterwards need every init and exit to have run one change at a time.
TEST_F(RecordingFsm, ConcurrentChangesNeverOverlap) {
    constexpr int k_threads = 6, k_changes = 1500;
    std::vector<std::thread> threads;
    std::atomic<bool> stop_runner{false};
    std::thread runner([&] {
        while (!stop_runner) control_run();
    });
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            // Seeding with the thread number keeps each thread's sequence the same on every run.
            std::mt19937 rng(t);
            for (int i = 0; i < k_changes; ++i) {
                // Modulo 12 picks only the rows with recording handlers, never RESERVED or NONE.
                control_change_status(static_cast<MOTOR_CTRL_STATUS>(rng() % 12));
            }
        });
    }
    for (auto& th : threads) th.join();
    // The runner stops only after every changer has joined, so runs interleave with the whole set
    // of changes.
    stop_runner = true;
    runner.join();

    EXPECT_EQ(g_max_inside.load(), 1) << "handlers of two mode changes overlapped";
    // Every exit leaves the mode that the init before it entered.
    int entered = -1;
    for (const auto& c : calls()) {
        if (c.what == "run") continue;
        if (c.what == "exit") {
            EXPECT_EQ(c.mode, entered);
        } else if (c.what == "init") {
            entered = c.mode;
        }
    }
    // The stored mode must be the one the last init entered.
    EXPECT_EQ(get_cur_status(), entered);
}

// Seven threads each own one of bits 0 to 6 and toggle it 20000 times; if set or clear rewrote the
// whole byte without atomicity, one thread could wipe another's bit. Each ends by setting its bit,
// so 0x7F must remain.
TEST(LaserInfo, FlagBitsFromManyThreadsAreNeverLost) {
    laser_info.flags = 0;
    std::vector<std::thread> threads;
    for (int b = 0; b < 7; ++b) {
        threads.emplace_back([b] {
            uint8_t bit = static_cast<uint8_t>(1u << b);
            for (int i = 0; i < 20000; ++i) {
                laser_flag_set(bit);
                laser_flag_clear(bit);
            }
            laser_flag_set(bit);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(laser_info.flags.load(), 0x7F);
    EXPECT_EQ(get_laser_info(), &laser_info);
}

class Transitions : public rooted_test {
protected:
    // ASSERT_EQ inside a helper stops only this helper, not the calling test.
    void enter(MOTOR_CTRL_STATUS m) {
        control_change_status(m);
        ASSERT_EQ(get_cur_status(), m);
    }
    std::string capture(void (*fn)()) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
};

// Each command is tried in a mode that refuses it: it must print its message, keep the mode and
// leave every flag clear.
TEST_F(Transitions, RefusalsPrintAndChangeNothing) {
    struct {
        MOTOR_CTRL_STATUS mode;
        void (*fn)();
        const char* message;
    } cases[] = {
        {MOTOR_CTRL_IDLE, ctrl_change_to_start, "ctrl:Not Ready!"},
        {MOTOR_CTRL_PAUSED, ctrl_change_to_start, "ctrl:Not Ready!"},
        {MOTOR_CTRL_IDLE, ctrl_change_to_Pause, "ctrl:Not Working status!"},
        {MOTOR_CTRL_PAUSED, ctrl_change_to_Pause, "ctrl:Not Working status!"},
        {MOTOR_CTRL_IDLE, ctrl_change_to_Resume, "ctrl:Not paused status!"},
        {MOTOR_CTRL_WORKING, ctrl_change_to_Resume, "ctrl:Not paused status!"},
    };
    for (const auto& c : cases) {
        enter(c.mode);
        // Cleared after enter, so any bit the refused command set would show.
        laser_info.flags = 0;
        EXPECT_NE(capture(c.fn).find(c.message), std::string::npos) << c.message;
        EXPECT_EQ(get_cur_status(), c.mode);
        EXPECT_EQ(laser_info.flags.load(), 0);
    }
}

// With send_finish_flag clear, pause and stop only set their command flags and print; the mode
// stays WORKING.
TEST_F(Transitions, PauseAndStopWhileWorkingWaitForThePacketInFlight) {
    enter(MOTOR_CTRL_WORKING);
    laser_info.flags = 0;
    EXPECT_NE(capture(ctrl_change_to_Pause).find("pause_cmd_flag = 1\r"), std::string::npos);
    EXPECT_NE(capture(ctrl_change_to_stop).find("stop_cmd_flag = 1\r"), std::string::npos);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(laser_info.flags.load(), pause_cmd_flag | stop_cmd_flag);
}

// With send_finish_flag already set, pause goes straight to PAUSING and stop to STOPPING, and stop
// leaves stop_cmd_flag unset.
TEST_F(Transitions, PauseAndStopAfterTheLastPacketActAtOnce) {
    enter(MOTOR_CTRL_WORKING);
    laser_info.flags = send_finish_flag;
    ctrl_change_to_Pause();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_PAUSING);

    enter(MOTOR_CTRL_WORKING);
    laser_info.flags = send_finish_flag;
    ctrl_change_to_stop();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_STOPPING);
    EXPECT_EQ(laser_info.flags.load() & stop_cmd_flag, 0);
}

// In AUTO_FOCUS, stop returns to IDLE and sets g_status_focus from 1 to 4; from IDLE, READY,
// PAUSED or FINISH it goes to STOPPING.
TEST_F(Transitions, StopFromOtherModes) {
    enter(MOTOR_CTRL_AUTO_FOCUS);
    g_status_focus = 1;
    ctrl_change_to_stop();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_IDLE);
    EXPECT_EQ(g_status_focus.load(), 4);

    for (auto m : {MOTOR_CTRL_IDLE, MOTOR_CTRL_READY, MOTOR_CTRL_PAUSED, MOTOR_CTRL_FINISH}) {
        enter(m);
        ctrl_change_to_stop();
        EXPECT_EQ(get_cur_status(), MOTOR_CTRL_STOPPING) << m;
    }
    // A stop request in STOPPING asks for the current mode: logged only.
    std::string out = capture(ctrl_change_to_stop);
    // The log line shows the same mode number twice, old and new.
    EXPECT_NE(out.find("]-9-9\n"), std::string::npos);
}

// Start and resume read the lid at that moment: only a lid that reads
// closed lets them go ahead, whatever the monitor saw last.
TEST_F(Transitions, StartAndResumeNeedTheLidReadClosedNow) {
    // Only "1\n" lets start and resume go ahead; "0\n", a missing file and an empty file all
    // refuse.
    struct {
        const char* lid;  // content of the value file, nullptr: no file
        bool goes;
    } cases[] = {{"1\n", true}, {"0\n", false}, {nullptr, false}, {"", false}};
    put("/overlay/work/recv.gcode", std::string(1024, 'G'));
    for (const auto& c : cases) {
        // The no-file case deletes the file at its real path under the test root.
        const std::string lid = rooted("/sys/class/gpio/gpio40/value");
        if (c.lid) {
            put("/sys/class/gpio/gpio40/value", c.lid);
        } else {
            std::remove(lid.c_str());
        }
        // The monitor's last reading says closed; it must not count.
        status_current_door = 1;
        enter(MOTOR_CTRL_READY);
        ctrl_change_to_start();
        EXPECT_EQ(get_cur_status(), c.goes ? MOTOR_CTRL_WORKING : MOTOR_CTRL_READY) << (c.lid ? c.lid : "(no file)");
        enter(MOTOR_CTRL_PAUSED);
        ctrl_change_to_Resume();
        EXPECT_EQ(get_cur_status(), c.goes ? MOTOR_CTRL_RESUMING : MOTOR_CTRL_PAUSED) << (c.lid ? c.lid : "(no file)");
    }
}

// Every job field is set to a non-initial value first so that each reset is seen; all_count comes
// from the 1025-byte file size, 3 here.
TEST_F(Transitions, StartResetsTheJobRecord) {
    put("/overlay/work/recv.gcode", std::string(1025, 'G'));
    enter(MOTOR_CTRL_READY);
    laser_info.flags = pause_cmd_flag | stop_cmd_flag | send_finish_flag | finish_flag | paused_flag;
    laser_info.pkg_index = 7;
    laser_info.send_state = -1;
    ctrl_change_to_start();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(status_btn.load(), 2);
    EXPECT_EQ(laser_info.file_size.load(), 1025u);
    EXPECT_EQ(laser_info.all_count.load(), 3u);
    EXPECT_EQ(laser_info.pkg_index.load(), 0u);
    EXPECT_EQ(laser_info.send_state.load(), 0);
    // Only the four job bits are cleared.
    EXPECT_EQ(laser_info.flags.load(), paused_flag);
}

// Start still goes to WORKING without a job file, with no packets counted, and leaves send_state
// at the last reply, -2.
TEST_F(Transitions, StartWithoutJobFileKeepsTheLastReply) {
    enter(MOTOR_CTRL_READY);
    laser_info.send_state = -2;
    ctrl_change_to_start();
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);
    EXPECT_EQ(laser_info.all_count.load(), 0u);
    EXPECT_EQ(laser_info.send_state.load(), -2);
}
