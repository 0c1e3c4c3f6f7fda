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

// Temporary files of uploads being received and of files being rewritten
// when the earlier run ended are removed; files that only look alike stay.
TEST_F(Startup, RemovesTheTemporaryFilesOfAnInterruptedRun) {
    const char* litter[] = {
        "/overlay/work/.upload.tmp.4711.0", "/overlay/work/recv.gcode.tmp.4711.3",
        "/etc/qrlo/version.json.tmp.815.12", "/etc/qrlo/.upload.tmp.815.2",
        "/mnt/UDISK/.upload.tmp.99.7",       "/etc/wifi/wpa_supplicant.conf.tmp.1.1",
    };
    const char* kept[] = {
        "/etc/qrlo/version.json", "/etc/qrlo/notes.tmp",      "/etc/qrlo/a.tmp.1",
        "/etc/qrlo/a.tmp.x.1",    "/overlay/work/tmp.1.2",    "/overlay/work/tmp/tmp_gcode_01",
        "/mnt/UDISK/b.tmp.1.2x",
    };
    for (const char* p : litter) put(p, "x");
    for (const char* p : kept) put(p, "x");
    clean_history_file();
    for (const char* p : litter) EXPECT_FALSE(file_exists(rooted(p))) << p;
    for (const char* p : kept) EXPECT_TRUE(file_exists(rooted(p))) << p;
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
