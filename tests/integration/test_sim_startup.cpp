// The simulator starts the daemon on a scratch board and ends as it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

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

// The service manager stops the daemon with SIGTERM, a terminal with SIGINT.
TEST(SimStartup, SigintAndSigtermEndWithStatusZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        scratch_dir dir("qrlo_it");
        sim_driver sim(QRLO_SIM_BINARY, dir.path());
        ASSERT_TRUE(sim.start()) << sim.stderr_text();
        int status = sim.signal_and_wait(sig);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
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

namespace {
// The local address (as /proc/net/tcp writes it) of the listening socket on
// this port, or "" when nothing listens there.
std::string listening_address(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
            return local.substr(0, local.size() - 5);
        }
    }
    return {};
}
}  // namespace

// The simulated device listens on loopback only unless asked otherwise, so
// that it is never reachable from the network of the PC it runs on.
TEST(SimStartup, ListensOnLoopbackUnlessToldOtherwise) {
    struct {
        std::vector<std::string> args;
        const char* address;  // as /proc/net/tcp shows it
    } cases[] = {
        {{}, "0100007F"},
        {{"--listen", "0.0.0.0"}, "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        scratch_dir dir("qrlo_it");
        sim_driver sim(QRLO_SIM_BINARY, dir.path(), 0.01, c.args);
        ASSERT_TRUE(sim.start()) << sim.stderr_text();
        EXPECT_EQ(listening_address(sim.http_port()), c.address);
        EXPECT_EQ(listening_address(sim.ws_port()), c.address);
        EXPECT_EQ(sim.signal_and_wait(SIGTERM), 0);
    }
}
