// The three seams: board root, command runner, clock.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/unit/test_env.h"

// A root with a trailing slash still gives one slash between root and path: "/tmp/board/" with
// "/dev/ttyS4" becomes "/tmp/board/dev/ttyS4". An empty root leaves paths as they are, and
// resetting it at the end keeps later tests on plain paths.
TEST(BoardRoot, PrefixesDevicePaths) {
    set_board_root("/tmp/board/");
    EXPECT_EQ(board_path("/dev/ttyS4"), "/tmp/board/dev/ttyS4");
    EXPECT_EQ(board_path("/overlay/work/tmp/"), "/tmp/board/overlay/work/tmp/");
    set_board_root("");
    EXPECT_EQ(board_path("/dev/ttyS4"), "/dev/ttyS4");
}

class SimRunner : public rooted_test {};

// Each command either acts on the host (reboot, network daemons, a system update) or leaves the
// root. It does so by an absolute host path, a ".." climb, a symlink, a relative path, a copy out,
// or a chained or substituted command. The runner must report every one as started and run none.
TEST_F(SimRunner, RecordsButNeverRunsHostCommands) {
    put("/mnt/UDISK/keep", "x");
    const std::string outside = "/tmp/qrlo_runner_outside_" + std::to_string(getpid());
    ASSERT_TRUE(write_file_atomic(outside, "host"));
    // The link sits inside the root but points at the host's /tmp, so a path through it starts
    // inside the root as text yet ends outside it.
    ASSERT_EQ(symlink("/tmp", rooted("/mnt/UDISK/escape").c_str()), 0);

    const std::vector<std::string> refused = {
        "reboot -f",
        "killall wpa_supplicant",
        "wpa_supplicant -Dnl80211 -iwlan0 -c/etc/wifi/wpa_supplicant.conf &",
        "udhcpc -i wlan0 &",
        "/sbin/swupdate_cmd.sh -i /mnt/UDISK/x.swu -e stable,upgrade_recovery",
        "echo 1 > " + rooted("/mnt/UDISK/keep"),
        "rm -rf " + outside,
        "rm -rf " + root_ + "/../" + outside.substr(5),
        "rm -f " + rooted("/mnt/UDISK/escape/") + outside.substr(5),
        "rm -rf mnt/UDISK/keep",
        "cp " + rooted("/mnt/UDISK/keep") + " " + outside + "2",
        "sync;reboot",
        "rm -rf " + rooted("/mnt/UDISK/keep") + " $(reboot)",
    };
    for (const auto& cmd : refused) {
        command_result r = run_command(cmd);
        EXPECT_TRUE(r.started) << cmd;
    }
    EXPECT_TRUE(file_exists(outside));
    EXPECT_FALSE(file_exists(outside + "2"));
    // The in-root file survives because the rm carrying "$(reboot)" was refused as a whole.
    EXPECT_TRUE(file_exists(rooted("/mnt/UDISK/keep")));
    unlink(outside.c_str());

    // Every command, refused or run, is logged as a "command" event in call order, and "ran" is
    // false for each refused one.
    auto cmds = events_named(root_, "command");
    ASSERT_EQ(cmds.size(), refused.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i]["cmd"].asString(), refused[i]);
        EXPECT_FALSE(cmds[i]["ran"].asBool()) << refused[i];
    }
}

TEST_F(SimRunner, RunsFileCommandsInsideTheRoot) {
    put("/mnt/UDISK/a.bin", "a");
    put("/mnt/UDISK/update/mcu1.bin", "b");
    put("/mnt/UDISK/src", "copy me");

    run_command("cp " + rooted("/mnt/UDISK/src") + " " + rooted("/usr/bin/dst"));
    EXPECT_EQ(read("/usr/bin/dst"), "copy me");

    run_command("rm  -rf " + rooted("/mnt/UDISK/") + "*");
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/a.bin")));
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/update")));
    EXPECT_TRUE(file_exists(rooted("/mnt/UDISK")));

    // A chain of plain syncs runs, unlike "sync;reboot" above, so all three logged commands have
    // "ran" true.
    run_command("sync;sync;sync");
    auto cmds = events_named(root_, "command");
    ASSERT_EQ(cmds.size(), 3u);
    for (const auto& c : cmds) EXPECT_TRUE(c["ran"].asBool()) << c["cmd"].asString();
}

// Only 32 bytes are kept. Three "0123456789\n" lines make 33 bytes, so the last newline is cut.
// Exit status 3 shows the child was waited for.
TEST(ShellRunner, KeepsAtMostTheAskedOutputAndWaits) {
    shell_command_runner runner;
    // Far more output than a pipe holds: the runner must drain it.
    command_result r = runner.run("yes 0123456789 | head -c 200000; exit 3", 32);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "0123456789\n0123456789\n0123456789");
}

// At scale 0.001, 10 s scales to 10 ms and 100 µs to 100 ns. sleep_s(10) must take at least the
// scaled 10 ms but less than the real 10 s. Scale 1.0 is restored for later tests.
TEST(Clock, ScalesEverySleep) {
    set_time_scale(0.001);
    EXPECT_EQ(clock_scaled(std::chrono::seconds(10)), std::chrono::milliseconds(10));
    EXPECT_EQ(clock_scaled(std::chrono::microseconds(100)), std::chrono::nanoseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    sleep_s(10);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(10));
    EXPECT_LT(took, std::chrono::seconds(10));
    set_time_scale(1.0);
    EXPECT_EQ(clock_scaled(std::chrono::seconds(10)), std::chrono::seconds(10));
}

TEST(Clock, WakeEventCutsThePauseShort) {
    set_time_scale(1.0);
    wake_event ev;
    // The generation is read before the notifier starts, so a notify that moves it past seen ends
    // the wait whether it lands before or during the wait.
    uint64_t seen = ev.generation();
    std::thread t([&] { ev.notify(); });
    // An hour-long pause ends as soon as the notification comes.
    EXPECT_TRUE(ev.wait_for(seen, std::chrono::hours(1)));
    t.join();
    // A notification that came before the wait is not lost.
    seen = ev.generation();
    ev.notify();
    EXPECT_TRUE(ev.wait_for(seen, std::chrono::hours(1)));
    // With no notify since the current generation, a 100 µs wait times out and returns false.
    EXPECT_FALSE(ev.wait_for(ev.generation(), std::chrono::microseconds(100)));
}
