// The simulator starts the daemon on a scratch board and ends as it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "sim/sim_board.h"
#include "sim/sim_driver.h"
#include "util/fileutil.h"

TEST(SimStartup, ReadyLineFirstLogLineAndSigint) {
    scratch_dir dir("qrlo_it");
    const std::string root = dir.path();
    // Leftovers of an earlier run.
    ASSERT_TRUE(sim_mkdirs(root + "/overlay/work"));
    ASSERT_TRUE(sim_mkdirs(root + "/mnt/UDISK/update"));
    ASSERT_TRUE(write_file_atomic(root + "/overlay/work/recv.gcode", "G1\n"));
    ASSERT_TRUE(write_file_atomic(root + "/overlay/work/logfile.txt", "[I]old\n"));
    ASSERT_TRUE(write_file_atomic(root + "/mnt/UDISK/update.tar.gz", "pkg"));
    ASSERT_TRUE(write_file_atomic(root + "/mnt/UDISK/update/mcu1.bin", "fw"));

    sim_driver sim(QRLO_SIM_BINARY, root);
    ASSERT_TRUE(sim.start()) << sim.stderr_text();
    EXPECT_GT(sim.http_port(), 0);

    std::string log;
    ASSERT_TRUE(read_whole_file(root + "/overlay/work/logfile.txt", log));
    ASSERT_EQ(log.rfind("[I]old\n[I]build time:", 0), 0u) << log;
    EXPECT_FALSE(file_exists(root + "/overlay/work/recv.gcode"));
    EXPECT_FALSE(file_exists(root + "/mnt/UDISK/update.tar.gz"));
    EXPECT_FALSE(file_exists(root + "/mnt/UDISK/update"));
    struct stat st;
    ASSERT_EQ(stat((root + "/overlay/work/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    int status = sim.signal_and_wait(SIGINT);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimStartup, QuitEndsWithStatusZero) {
    scratch_dir dir("qrlo_it");
    sim_driver sim(QRLO_SIM_BINARY, dir.path());
    ASSERT_TRUE(sim.start()) << sim.stderr_text();
    sim.send("quit");
    int status = sim.wait_exit();
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(sim.wait_event_named("quit"));
    EXPECT_TRUE(sim.wait_event_named("ready"));
}
