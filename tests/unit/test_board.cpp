// LEDs, fill light, pointer, button and lid.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "board/button.h"
#include "board/led.h"
#include "core/fsm.h"
#include "lightburn/lightburn.h"
#include "mcu/stream.h"
#include "sim/sim_io.h"
#include "tests/unit/test_env.h"

namespace {

// A std::string copy of k_pwm_chip, so that paths can be built with +.
const std::string k_pwm = std::string(k_pwm_chip);

class Board : public rooted_test {
protected:
    // sim_io_build creates the simulated sysfs tree under root_; LightBurn MCU mode is switched
    // off so that the button and lid monitors sample.
    void SetUp() override {
        rooted_test::SetUp();
        ASSERT_TRUE(sim_io_build(root_));
        lbn_mcu_mode_set(false);
    }
    // Reads one file of a PWM channel and drops a single trailing newline.
    std::string pwm(unsigned ch, const char* entry) const {
        std::string v = read(k_pwm + "/pwm" + std::to_string(ch) + "/" + entry);
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    // Every light's files, to see that something changed nothing.
    std::map<std::string, std::string> snapshot() const {
        // Channels 2, 3 and 4 with four files each, plus the register dump and the pointer's GPIO
        // value.
        std::map<std::string, std::string> m;
        for (unsigned ch : {2u, 3u, 4u}) {
            for (const char* e : {"period", "duty_cycle", "polarity", "enable"}) {
                m[std::to_string(ch) + e] = pwm(ch, e);
            }
        }
        m["dump"] = read(k_sunxi_dump);
        m["pointer"] = read("/sys/class/gpio/gpio113/value");
        return m;
    }
    // Sets the lid switch's GPIO value; the tests treat 0 as open and 1 as closed.
    void lid(int level) { put("/sys/class/gpio/gpio40/value", std::to_string(level) + "\n"); }
};

// Records the order in which files of a directory are written.
class write_order {
public:
    // A nonblocking inotify watch for IN_CLOSE_WRITE on the directory; it must be made before the
    // writes it is meant to see.
    explicit write_order(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
    }
    ~write_order() { close(fd_); }
    // Drains every queued event: each record is an inotify_event followed by len name bytes, and
    // read fails with EAGAIN once the queue is empty, which ends the loop; events once read are
    // gone, so a later call sees only newer writes.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                out.push_back(ev->name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return out;
    }

private:
    int fd_;
};

// Counted by the bound callbacks; each case resets them before sampling.
int g_clicks = 0, g_long_presses = 0;
void count_click() { ++g_clicks; }
void count_long_press() { ++g_long_presses; }

}  // namespace

// Kind 1 mode 2 writes the four files of channel 2 in this order: a 1 s period at half duty,
// normal polarity, then enable.
TEST_F(Board, ChannelSettingIsFourWritesInOrder) {
    write_order order(rooted(k_pwm + "/pwm2"));
    set_led_status(1, 2);
    EXPECT_EQ(order.names(), (std::vector<std::string>{"period", "duty_cycle", "polarity", "enable"}));
    EXPECT_EQ(pwm(2, "period"), "1000000000");
    EXPECT_EQ(pwm(2, "duty_cycle"), "500000000");
    EXPECT_EQ(pwm(2, "polarity"), "normal");
    EXPECT_EQ(pwm(2, "enable"), "1");
}

TEST_F(Board, KindsAndModes) {
    // Kinds 6 and 7 each enable channel 2 with a 1 ms period, starting from the channel switched
    // off.
    for (int kind : {6, 7}) {
        set_led_status(1, 0);
        ASSERT_EQ(pwm(2, "enable"), "0");
        set_led_status(kind, 0);
        EXPECT_EQ(pwm(2, "enable"), "1") << kind;
        EXPECT_EQ(pwm(2, "period"), "1000000");
    }
    set_led_white_on();
    auto before = snapshot();
    // These kind and mode pairs return 0 but write nothing, which the equal snapshots show.
    for (auto [kind, mode] : std::vector<std::pair<int, int>>{{5, 0}, {5, 1}, {8, 1}, {1, 4}, {0, 2}, {-1, 1}}) {
        EXPECT_EQ(set_led_status(kind, mode), 0);
        EXPECT_EQ(snapshot(), before) << kind << "," << mode;
    }
    // These calls, with values out of their range, change none of the files either.
    set_led_white(3);
    led_fill_switch(2, 1);
    led_laser_switch(2, 2);
    EXPECT_EQ(snapshot(), before);

    // Kind 0 writes a register through the sunxi dump file, and the mode chooses the value
    // written.
    set_led_status(0, 0);
    EXPECT_EQ(read(k_sunxi_dump), "0x020000A0 0x00420000\n");
    set_led_status(0, 1);
    EXPECT_EQ(read(k_sunxi_dump), "0x020000A0 0x00620000\n");
    // Mode 2 of the pointer switch sets the pointer GPIO to 1.
    led_laser_switch(1, 2);
    EXPECT_EQ(read("/sys/class/gpio/gpio113/value"), "1\n");

    // Green mode 3: the blink setting written 100 times.
    write_order order(rooted(k_pwm + "/pwm3"));
    // 100 rewrites of four files each give 400 close-write events.
    set_led_status(2, 3);
    EXPECT_EQ(order.names().size(), 400u);
    EXPECT_EQ(pwm(3, "period"), "1000000000");
}

TEST_F(Board, StatusPatterns) {
    set_led_white_on();
    // Status 6 leaves only channel 3 on, with a 1 s period.
    led_status_update(6);
    EXPECT_EQ(pwm(2, "enable"), "0");
    EXPECT_EQ(pwm(3, "enable"), "1");
    EXPECT_EQ(pwm(3, "period"), "1000000000");
    EXPECT_EQ(pwm(4, "enable"), "0");

    auto before = snapshot();
    // Statuses 0 and 13 return 1 and status 1 returns 0, and none of them writes a file.
    EXPECT_EQ(led_status_update(0), 1);
    EXPECT_EQ(led_status_update(13), 1);
    EXPECT_EQ(led_status_update(1), 0);
    EXPECT_EQ(snapshot(), before);

    set_led_yellow();
    // The enable values of channels 2, 3 and 4 read in that order, so "110" means channels 2 and 3
    // are on.
    EXPECT_EQ(pwm(2, "enable") + pwm(3, "enable") + pwm(4, "enable"), "110");
    set_led_red_on();
    EXPECT_EQ(pwm(2, "enable") + pwm(3, "enable") + pwm(4, "enable"), "100");
    set_led_green();
    EXPECT_EQ(pwm(2, "enable") + pwm(3, "enable") + pwm(4, "enable"), "010");
}

TEST_F(Board, RedBreathRunsApartAndEndsOnTheNextRedCommand) {
    // Mode 3 runs the breath in another thread, so the test polls for up to 5 s for the duty to
    // climb.
    set_led_status(1, 3);  // returns at once
    // The duty climbs above 1000000 ns, one step after another.
    ASSERT_TRUE(wait_until([&] { return atol(pwm(2, "duty_cycle").c_str()) > 1002000; },
                           std::chrono::seconds(5)));
    // (Read while the breath writes: a file being rewritten may read empty.)
    EXPECT_TRUE(wait_until([&] { return pwm(2, "period") == "1000000000"; }, std::chrono::seconds(5)));
    // The next red command stops the breath; the first pause lets a step under way finish, and the
    // unchanged snapshot after the second pause shows that no further step wrote.
    set_led_status(1, 1);
    // A breath step that was under way ends first; no step follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto steady = snapshot();
    EXPECT_EQ(pwm(2, "duty_cycle"), "500000");
    EXPECT_EQ(pwm(2, "period"), "1000000");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(snapshot(), steady);
}

// A breath thread that cannot be created is reported; the daemon goes on.
// Run in a child whose address space has no room for another thread stack.
TEST_F(Board, RedBreathWithoutAThreadIsReported) {
#if defined(QRLO_SANITIZER_BUILD)
    GTEST_SKIP() << "the sanitizers need the address space this test takes away";
#elif defined(QRLO_EMULATED_TESTS)
    GTEST_SKIP() << "qemu-user does not apply an address-space limit to the program it runs";
#else
    // The pipe carries the child's stdout; stdout is flushed before fork so that buffered parent
    // output is not printed twice.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        // Reads the child's current VmSize in kB and caps the address space 2048 kB above it, too
        // little for a new thread's stack; exit status 2 marks a VmSize that could not be read or
        // a limit that could not be set.
        long vm_kb = 0;
        FILE* st = fopen("/proc/self/status", "r");
        char line[256];
        while (st && fgets(line, sizeof line, st)) {
            if (sscanf(line, "VmSize: %ld", &vm_kb) == 1) break;
        }
        if (st) fclose(st);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vm_kb + 2048) * 1024;
        if (vm_kb == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        // Must print the creation failure and return, so that "still here" follows.
        set_led_status(1, 3);
        printf("still here\n");
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child leaves through _exit, so any other ending shows up here as a failed status.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("red breath thread create failed"), std::string::npos) << text;
    EXPECT_NE(text.find("still here"), std::string::npos) << text;
#endif
}

TEST_F(Board, GpioInitExportsOnlyWhatIsMissing) {
    // A board where nothing is exported yet.
    std::string gpio = rooted("/sys/class/gpio");
    // Removing these directories makes GPIO 101 and PWM 3 look unexported, and the emptied export
    // files show what init writes.
    std::filesystem::remove_all(gpio + "/gpio101");
    std::filesystem::remove_all(rooted(k_pwm + "/pwm3"));
    put("/sys/class/gpio/export", "");
    put(k_pwm + "/export", "");
    led_gpio_init();
    // Exactly one number is written to each export file.
    EXPECT_EQ(read("/sys/class/gpio/export"), "101\n");
    EXPECT_EQ(read(k_pwm + "/export"), "3\n");

    // Once the kernel made them, a second run exports nothing again but
    // sets the direction again.
    put("/sys/class/gpio/gpio101/direction", "in\n");
    sim_mkdirs(rooted(k_pwm + "/pwm3"));
    put("/sys/class/gpio/export", "");
    put(k_pwm + "/export", "");
    led_gpio_init();
    EXPECT_EQ(read("/sys/class/gpio/export"), "");
    EXPECT_EQ(read(k_pwm + "/export"), "");
    EXPECT_EQ(read("/sys/class/gpio/gpio101/direction"), "out\n");
}

TEST(ShellCommand, ResultsAndFailure) {
    // The real shell runner returns at most 32 characters: the command prints 40, and only the
    // first 32 come back.
    set_command_runner(std::make_shared<shell_command_runner>());
    EXPECT_EQ(send_shell_cmd("printf 0123456789012345678901234567890123456789"),
              "01234567890123456789012345678901");
    struct failing : command_runner {
        // A runner that returns a default result counts as a failure: the reply is "fail" and a
        // message is printed.
        command_result run(const std::string&, size_t) override { return {}; }
    };
    set_command_runner(std::make_shared<failing>());
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_shell_cmd("anything"), "fail");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "popen faild\n");
    // Clears the runner so that later tests do not use the failing one.
    set_command_runner(nullptr);
}

TEST_F(Board, ButtonCountsSamples) {
    key_bind_onclick_Event(count_click);
    key_bind_longPress_Event(count_long_press);
    struct {
        int pressed;
        int clicks, long_presses;
    } cases[] = {{1, 0, 0}, {5, 0, 0}, {6, 1, 0}, {99, 1, 0}, {100, 0, 1}, {2000, 0, 1}};
    for (const auto& c : cases) {
        g_clicks = g_long_presses = 0;
        int long_at = 0;
        for (int i = 1; i <= c.pressed; ++i) {
            if (button_sample(1) == button_event::long_press) long_at = i;
        }
        // The release sample is what delivers a click.
        button_sample(0);
        EXPECT_EQ(g_clicks, c.clicks) << c.pressed;
        EXPECT_EQ(g_long_presses, c.long_presses) << c.pressed;
        // The long press comes while the button is still down.
        if (c.long_presses) {
            EXPECT_EQ(long_at, 100);
        }
    }
    // No callback bound: logged and ignored.
    key_unbind_onclick_Event();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) button_sample(1);
    button_sample(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("onclick event call back is null"),
              std::string::npos);
}

TEST_F(Board, NothingIsSampledInLightBurnMode) {
    key_bind_longPress_Event(count_long_press);
    g_long_presses = 0;
    // While LightBurn mode is on, 150 passes with this input count nothing; after it ends, 99
    // passes stay one short of a long press, which shows the earlier passes were not counted.
    put("/sys/class/gpio/gpio39/value", "1\n");
    lbn_mcu_mode_set(true);
    for (int i = 0; i < 150; ++i) EXPECT_FALSE(button_monitor_pass());
    EXPECT_FALSE(door_monitor_pass());
    lbn_mcu_mode_set(false);
    EXPECT_EQ(g_long_presses, 0);
    for (int i = 0; i < 99; ++i) EXPECT_TRUE(button_monitor_pass());
    EXPECT_EQ(g_long_presses, 0);
    // A long press reached just as LightBurn takes over is dropped.
    lbn_mcu_mode_set(true);
    // This sample would be the 100th, but it comes in LightBurn mode, so the long press is
    // dropped.
    button_sample(1);
    EXPECT_EQ(g_long_presses, 0);
    lbn_mcu_mode_set(false);
    // Releases the button so that the next test starts from a released state.
    button_sample(0);
}

TEST_F(Board, ClickBindingsFollowTheModes) {
    // With a job file present, a click in READY starts the job, and the next click while WORKING
    // sets the pause flag.
    put("/overlay/work/recv.gcode", std::string(2000, 'G'));
    control_change_status(MOTOR_CTRL_READY);
    for (int i = 0; i < 10; ++i) button_sample(1);
    button_sample(0);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_WORKING);  // the click started the job
    for (int i = 0; i < 10; ++i) button_sample(1);
    button_sample(0);
    EXPECT_TRUE(laser_flag_test(pause_cmd_flag));  // and the next one asked for a pause

    // PAUSING has no click binding, so the click only logs the null callback.
    control_change_status(MOTOR_CTRL_PAUSING);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) button_sample(1);
    button_sample(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("onclick event call back is null"),
              std::string::npos);
    control_change_status(MOTOR_CTRL_PAUSED);
    // In PAUSED with the lid known closed, a click resumes the job.
    status_current_door = 1;
    for (int i = 0; i < 10; ++i) button_sample(1);
    button_sample(0);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_RESUMING);
}

TEST_F(Board, StartNeedsTheLidClosed) {
    put("/overlay/work/recv.gcode", std::string(2000, 'G'));
    control_change_status(MOTOR_CTRL_READY);
    // With the lid open the start is refused, and the state stays READY.
    lid(0);
    testing::internal::CaptureStdout();
    ctrl_change_to_start();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("check door status is zero"),
              std::string::npos);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_READY);
}

TEST_F(Board, LidMonitor) {
    // Two passes with the lid open during a job: the pause is requested once and the open lid is
    // reported after it, the pointer GPIO goes to 1 and the stored lid state becomes 0.
    control_change_status(MOTOR_CTRL_WORKING);
    laser_info.flags = 0;
    status_current_door = 1;
    status_btn = 2;
    lid(0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(door_monitor_pass());
    EXPECT_TRUE(door_monitor_pass());
    std::string out = testing::internal::GetCapturedStdout();
    // One pause request, then the report of the open lid.
    EXPECT_EQ(out.find("thread_door_check:"), out.rfind("thread_door_check:"));
    EXPECT_LT(out.find("pause_cmd_flag = 1"), out.find("id:1,status:0"));
    EXPECT_TRUE(laser_flag_test(pause_cmd_flag));
    EXPECT_EQ(read("/sys/class/gpio/gpio113/value"), "1\n");
    EXPECT_EQ(status_current_door.load(), 0);

    // Closing the lid reports status 1 and turns the pointer GPIO back to 0.
    lid(1);
    testing::internal::CaptureStdout();
    door_monitor_pass();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("id:1,status:1"), std::string::npos);
    EXPECT_EQ(read("/sys/class/gpio/gpio113/value"), "0\n");

    // Opened while no job has been started: the pointer and the report only.
    control_change_status(MOTOR_CTRL_IDLE);
    status_btn = 4;
    laser_info.flags = 0;
    lid(0);
    door_monitor_pass();
    EXPECT_FALSE(laser_flag_test(pause_cmd_flag));

    // A lid switch that cannot be read.
    std::filesystem::remove(rooted("/sys/class/gpio/gpio40/value"));
    EXPECT_EQ(check_door_status(), -1);
    testing::internal::CaptureStdout();
    door_monitor_pass();
    std::string unreadable = testing::internal::GetCapturedStdout();
    EXPECT_NE(unreadable.find("undefine value:-1"), std::string::npos);
    EXPECT_NE(unreadable.find("id:1,status:-1"), std::string::npos);
}

// The lid acts on its state: a lid that does not read closed while a job
// works asks for the pause on every poll until it is asked for, also when
// its edge was seen before the job started working.
TEST_F(Board, TheLidPausesAWorkingJobOnItsState) {
    struct {
        const char* name;
        int lid;  // -1: the switch cannot be read
        bool pauses;
    } cases[] = {{"open", 0, true}, {"unreadable", -1, true}, {"closed", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control_change_status(MOTOR_CTRL_WORKING);
        laser_info.flags = 0;
        status_btn = 2;
        if (c.lid < 0) {
            std::filesystem::remove(rooted("/sys/class/gpio/gpio40/value"));
        } else {
            lid(c.lid);
        }
        // The monitor saw this level already (at the instant of the start).
        status_current_door = c.lid;
        door_monitor_pass();
        EXPECT_EQ(laser_flag_test(pause_cmd_flag), c.pauses);
        // Asked for once; taken by the job, it is asked for again.
        laser_flag_clear(pause_cmd_flag);
        door_monitor_pass();
        EXPECT_EQ(laser_flag_test(pause_cmd_flag), c.pauses);
        // Writes the value file again, which also restores it after the unreadable case.
        lid(1);
    }
}

TEST_F(Board, BindingTheLongPressDeletesTheJob) {
    // Binding the long-press callback deletes the job file.
    put("/overlay/work/recv.gcode", "G1\n");
    key_bind_longPress_Event(count_long_press);
    EXPECT_FALSE(file_exists(rooted("/overlay/work/recv.gcode")));
}
