// Start-up: the work files of an earlier run and the build-time line.
#include <sys/stat.h>

#include "core/startup.h"
#include "tests/unit/test_env.h"

class Startup : public rooted_test {};

TEST_F(Startup, CleansTheWorkFilesOfAnEarlierRun) {
    put("/overlay/work/recv.gcode", "G0 X1\n");
    put("/mnt/UDISK/update.tar.gz", "pkg");
    put("/mnt/UDISK/update/mcu1.bin", "fw");
    put("/mnt/UDISK/qrlo_fornel", "exe");
    put("/mnt/UDISK/tina-r528-evb3hmi-ubi.swu", "img");
    clean_history_file();
    EXPECT_FALSE(file_exists(rooted("/overlay/work/recv.gcode")));
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/update.tar.gz")));
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/update")));
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/qrlo_fornel")));
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/tina-r528-evb3hmi-ubi.swu")));
    struct stat st;
    ASSERT_EQ(stat(rooted("/overlay/work/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    auto cmds = events_named(root_, "command");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["cmd"].asString(), "rm  -rf " + rooted("/mnt/UDISK/") + "*");
}

TEST_F(Startup, KeepsWhatNoRuleRemoves) {
    put("/overlay/work/tmp/tmp_gcode_03", "chunk");
    put("/mnt/UDISK/update/mcu2.bin", "fw");
    put("/mnt/UDISK/tina-r528-evb3hmi-ubi.swu", "img");
    clean_history_file();
    // No package: the update directory stays; the system image always goes.
    EXPECT_EQ(read("/overlay/work/tmp/tmp_gcode_03"), "chunk");
    EXPECT_TRUE(file_exists(rooted("/mnt/UDISK/update/mcu2.bin")));
    EXPECT_FALSE(file_exists(rooted("/mnt/UDISK/tina-r528-evb3hmi-ubi.swu")));
    EXPECT_TRUE(events_named(root_, "command").empty());
}

TEST_F(Startup, BuildTimeLineIsWrittenAtOnce) {
    put("/overlay/work/logfile.txt", "[I]a line of the last run\n");
    setup_loggers();
    log_build_time();
    // Read before any periodic flush could have run.
    EXPECT_EQ(read("/overlay/work/logfile.txt"),
              "[I]a line of the last run\n[I]build time:" + build_time_text() + "\n");
    std::string t = build_time_text();
    EXPECT_EQ(t.size(), 24u) << t;  // "Tue Sep 10 16:15:09 2024"
}
