// The job routes: whole and chunked uploads, control, status, scan.
#include "api/job_endpoints.h"
#include "api/routes.h"
#include "board/led.h"
#include "mcu/serial.h"
#include "core/fsm.h"
#include "lightburn/lightburn.h"
#include "mcu/stream.h"
#include "sim/sim_http_client.h"
#include "sim/sim_io.h"
#include "tests/unit/test_env.h"
#include "util/md5.h"

#include <filesystem>
#include <thread>

namespace {

// A reply that does not parse leaves v null, and a null value's fields read as 0 or empty.
Json::Value parse_reply(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Gives the digest in a case that lower() changes, which WholeUpload and
// FailedMergeAndTheNextUpload use to make a mismatching digest.
std::string md5_of(const std::string& s) { return md5_hex(s.data(), s.size()); }

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(c));
    return s;
}

// Calls the route handlers directly, without a server, against a simulated device tree under the
// test root.
class JobRoutes : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        // sim_io_build lays out the simulated files; the tmp directory for chunks is made here as
        // the daemon does at start-up.
        ASSERT_TRUE(sim_io_build(root_));
        ASSERT_TRUE(sim_mkdirs(rooted("/overlay/work/tmp")));  // made at start-up
        set_time_scale(1e-6);
        // status_carving 3 means not carving; WholeUpload sets it to 1 to get a busy reply.
        status_carving = 3;
        pkg_count = 0;
        // A total of 1 with no chunks counted lets a single chunk request merge at once, as
        // FailedMergeAndTheNextUpload relies on.
        pkg_count_total = 1;
        lbn_mcu_mode_set(false);
        control_change_status(MOTOR_CTRL_IDLE);
    }
    // Whole upload: the digest goes in the query and the G-code is the body.
    Json::Value upload(const std::string& body, const std::string& digest) {
        protocol::HttpRequest req;
        req.set_target("/process/upload?md5=" + digest);
        req.set_body(body);
        return parse_reply(recv_gcode(&req));
    }
    // One chunk request; the fields in the order a client sends them.
    Json::Value chunk(int number, int total, const std::string& content, const std::string& md5,
                      bool with_total = true) {
        // With with_total false the totalNumber field is left out, so the device keeps its current
        // total.
        std::vector<std::pair<std::string, std::string>> fields = {{"chunkNumber", std::to_string(number)}};
        if (with_total) fields.push_back({"totalNumber", std::to_string(total)});
        fields.push_back({"chunkSize", std::to_string(content.size())});
        fields.push_back({"md5", md5});
        protocol::HttpRequest req;
        req.set_target("/process/multipart");
        req.add_header("Content-Type", "multipart/form-data; boundary=----qrloBoundary");
        req.set_body(multipart_body("----qrloBoundary", fields, "file", "blob", content));
        return parse_reply(recv_gcode_split(&req));
    }
    std::string job() const { return read("/overlay/work/recv.gcode"); }
    bool job_exists() const { return file_exists(rooted("/overlay/work/recv.gcode")); }
    // Collects frames written to the MCU line; a bare frames() call discards what earlier steps
    // sent.
    mcu_line line_;
};

}  // namespace

// Trace: a lowercase digest gives code 1, with the computed digest and result "ok", and no job
// file; an empty body gives code 1 without cal_md5; the right digest stores the job, enters READY
// and writes 1 to pwm3's enable.
TEST_F(JobRoutes, WholeUpload) {
    const std::string body = "G1 X10 Y10\nG1 X20\n";
    // A lowercase digest is a mismatch; the device shows what it computed.
    Json::Value r = upload(body, lower(md5_of(body)));
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["cal_md5"].asString(), md5_of(body));
    EXPECT_EQ(r["result"].asString(), "ok");
    EXPECT_FALSE(job_exists());

    r = upload("", "x");
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_FALSE(r.isMember("cal_md5"));

    r = upload(body, md5_of(body));
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(job(), body);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_READY);
    EXPECT_EQ(read(std::string(k_pwm_chip) + "/pwm3/enable"), "1\n");  // white

    // Busy: a job is loaded, or one is being carved.
    r = upload("G0\n", md5_of("G0\n"));
    EXPECT_EQ(r["code"].asInt(), 2);
    EXPECT_EQ(job(), body);
    remove(rooted("/overlay/work/recv.gcode").c_str());
    status_carving = 1;
    EXPECT_EQ(upload("G0\n", md5_of("G0\n"))["code"].asInt(), 2);
    status_carving = 3;

    // The job file cannot be created.
    protocol::HttpRequest req;
    req.set_target("/process/upload?md5=x");
    req.set_body("G0\n");
    req.set_spool_failed();
    EXPECT_EQ(parse_reply(recv_gcode(&req))["code"].asInt(), 3);
}

// Chunks 10, 2 and 9 arrive out of order; the merge waits for the third, since the total is 3,
// then joins by number, 2, 9, 10, giving a + b + c. Afterwards both counters are 0 and tmp is
// empty.
TEST_F(JobRoutes, ChunksJoinInNumericOrderWhateverTheArrival) {
    const std::string a = "G1 X1\n", b = "G1 X2\n", c = "G1 X3\n";
    const std::string whole = a + b + c;
    EXPECT_EQ(chunk(10, 3, c, md5_of(whole))["code"].asInt(), 0);
    EXPECT_EQ(chunk(2, 3, a, md5_of(whole))["code"].asInt(), 0);
    EXPECT_FALSE(job_exists());
    Json::Value r = chunk(9, 3, b, md5_of(whole));
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(job(), whole);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_READY);
    EXPECT_EQ(pkg_count.load(), 0);
    EXPECT_EQ(pkg_count_total.load(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(rooted("/overlay/work/tmp")));
}

// Expected order: -1 first, then 02, 09, 10 and 100 ascending; stable_sort keeps any ties in their
// given order.
TEST_F(JobRoutes, ChunkPathOrder) {
    std::vector<std::string> paths = {"/t/tmp_gcode_10", "/t/tmp_gcode_09", "/t/tmp_gcode_-1",
                                      "/t/tmp_gcode_100", "/t/tmp_gcode_02"};
    std::stable_sort(paths.begin(), paths.end(), chunk_path_less);
    EXPECT_EQ(paths, (std::vector<std::string>{"/t/tmp_gcode_-1", "/t/tmp_gcode_02", "/t/tmp_gcode_09",
                                               "/t/tmp_gcode_10", "/t/tmp_gcode_100"}));
}

// Trace: chunk 1 with no total merges at once because the total is 1 from SetUp; the bad digest
// gives -2 but leaves the job file, so a whole upload is then busy. A later chunked upload still
// replaces that file, with chunk 0 (y) before chunk 1 (x).
TEST_F(JobRoutes, FailedMergeAndTheNextUpload) {
    const std::string x = "G1 X1\n", y = "G1 Y1\n";
    // The first upload after start-up completes with one request, even
    // without a total; a lowercase digest fails the merge.
    Json::Value r = chunk(1, 0, x, lower(md5_of(x)), false);
    EXPECT_EQ(r["code"].asInt(), -2);
    EXPECT_EQ(job(), x);  // left in place: whole uploads are busy now
    EXPECT_EQ(upload(y, md5_of(y))["code"].asInt(), 2);

    // A later chunked upload still gets a job file of its own chunks only.
    EXPECT_EQ(chunk(1, 2, x, md5_of(y + x))["code"].asInt(), 0);
    r = chunk(0, 2, y, md5_of(y + x));
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(job(), y + x);

    // After a merge, a request without fields runs a merge that finds nothing.
    protocol::HttpRequest req;
    req.set_target("/process/multipart");
    EXPECT_EQ(parse_reply(recv_gcode_split(&req))["code"].asInt(), -1);
}

// No chunkNumber field: the chunk is stored under -1; a total of 5 keeps this single chunk from
// merging.
TEST_F(JobRoutes, ChunkBeforeItsNumberIsStoredAsMinusOne) {
    protocol::HttpRequest req;
    req.set_target("/process/multipart");
    req.add_header("Content-Type", "multipart/form-data; boundary=B");
    req.set_body(multipart_body("B", {}, "file", "f", "early") );
    pkg_count_total = 5;
    recv_gcode_split(&req);
    EXPECT_EQ(read("/overlay/work/tmp/tmp_gcode_-1"), "early");
}

// A number that does not read ("x1", empty, too large) is refused with code 1: neither counter
// moves and no chunk file is written.
TEST_F(JobRoutes, UnreadableChunkFieldsChangeNothing) {
    for (const char* bad : {"x1", "", "99999999999"}) {
        protocol::HttpRequest req;
        req.set_target("/process/multipart");
        req.add_header("Content-Type", "multipart/form-data; boundary=B");
        req.set_body(multipart_body("B", {{"chunkNumber", bad}, {"totalNumber", "2"}}, "file", "f", "G1\n"));
        Json::Value r = parse_reply(recv_gcode_split(&req));
        EXPECT_EQ(r["code"].asInt(), 1) << bad;
        EXPECT_EQ(r["result"].asString(), "fail");
        EXPECT_EQ(pkg_count.load(), 0);
        EXPECT_EQ(pkg_count_total.load(), 1);
    }
    EXPECT_TRUE(std::filesystem::is_empty(rooted("/overlay/work/tmp")));
    // " 7abc" reads as 7: leading blanks, trailing characters ignored.
    EXPECT_EQ(chunk(7, 3, "G\n", "x")["code"].asInt(), 0);
    // Numbers below 10 are written with two digits, so 7 becomes tmp_gcode_07.
    EXPECT_EQ(read("/overlay/work/tmp/tmp_gcode_07"), "G\n");

    // A chunk file that cannot be created is refused and not counted.
    std::filesystem::remove_all(rooted("/overlay/work/tmp"));
    // pkg_count is 1 here, from chunk 7.
    int before = pkg_count;
    Json::Value r = chunk(8, 3, "G\n", "x");
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(pkg_count.load(), before);
}

// While a job is on the MCU, neither kind of upload replaces its file: the
// reply is busy, the chunks wait, and the same request completes the upload
// once the job is over. (The job file is gone once its last packet was
// sent, while the MCU still carves.)
TEST_F(JobRoutes, UploadsAreBusyWhileAJobRuns) {
    // Every mode in which a job is still on the MCU; in each, both with and without a job file
    // left.
    const std::string next = "G1 X7\n";
    const MOTOR_CTRL_STATUS running[] = {MOTOR_CTRL_WORKING, MOTOR_CTRL_PAUSING, MOTOR_CTRL_PAUSED,
                                         MOTOR_CTRL_RESUMING, MOTOR_CTRL_STOPPING};
    for (auto mode : running) {
        SCOPED_TRACE(mode);
        control_change_status(mode);
        for (bool job_file_left : {true, false}) {
            if (job_file_left) put("/overlay/work/recv.gcode", "running\n");
            EXPECT_EQ(upload(next, md5_of(next))["code"].asInt(), 2);
            EXPECT_EQ(chunk(1, 1, next, md5_of(next))["code"].asInt(), 2);
            EXPECT_EQ(job_exists() ? job() : "", job_file_left ? "running\n" : "");
            // The refused chunk is still stored, but pkg_count stays 0, so it waits uncounted
            // until the same request is sent again.
            EXPECT_EQ(read("/overlay/work/tmp/tmp_gcode_01"), next);
            EXPECT_EQ(pkg_count.load(), 0);
            EXPECT_EQ(get_cur_status(), mode);
            remove(rooted("/overlay/work/recv.gcode").c_str());
        }
    }
    control_change_status(MOTOR_CTRL_IDLE);
    // Once idle, the same single chunk (total 1) counts, merges into the job file and enters
    // READY.
    EXPECT_EQ(chunk(1, 1, next, md5_of(next))["code"].asInt(), 0);
    EXPECT_EQ(job(), next);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_READY);
}

// Uploads at the same moment: one wins, the others are busy, and the job
// file is the winner's.
TEST_F(JobRoutes, SimultaneousWholeUploadsAreSerialised) {
    // Eight threads upload at once, each writing only its own slot in codes; exactly one must get
    // 0 and its G-code must be the job file, the rest 2.
    constexpr int k_clients = 8;
    std::vector<std::string> jobs;
    for (int i = 0; i < k_clients; ++i) jobs.push_back("G1 X" + std::to_string(i) + "\n");
    std::vector<int> codes(k_clients, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_clients; ++i) {
        threads.emplace_back([&, i] { codes[i] = upload(jobs[i], md5_of(jobs[i]))["code"].asInt(); });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < k_clients; ++i) {
        if (codes[i] == 0) {
            ++winners;
            EXPECT_EQ(job(), jobs[i]);
        } else {
            EXPECT_EQ(codes[i], 2);
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_READY);
}

// A job file that cannot be written is its own failure: the chunks stay,
// no partial job file is left, and the upload completes once the way is
// clear.
TEST_F(JobRoutes, AMergeThatCannotWriteKeepsTheChunks) {
    const std::string a = "G1 X1\n", b = "G1 X2\n";
    // A file inside recv.gcode makes recv.gcode a directory, so the merged job cannot be written
    // there.
    put("/overlay/work/recv.gcode/in_the_way", "x");
    EXPECT_EQ(chunk(1, 2, a, md5_of(a + b))["code"].asInt(), 0);
    Json::Value r = chunk(2, 2, b, md5_of(a + b));
    EXPECT_EQ(r["code"].asInt(), -4);
    EXPECT_EQ(r["result"].asString(), "fail");
    EXPECT_EQ(read("/overlay/work/tmp/tmp_gcode_01"), a);
    EXPECT_EQ(read("/overlay/work/tmp/tmp_gcode_02"), b);
    for (auto& f : std::filesystem::directory_iterator(rooted("/overlay/work"))) {
        EXPECT_FALSE(is_temp_file_name(f.path().filename().string())) << f.path();
    }
    // The failing chunk is not counted: the count stays 1, so resending chunk 2 brings it back to
    // the total of 2 and merges.
    EXPECT_EQ(pkg_count.load(), 1);
    EXPECT_NE(get_cur_status(), MOTOR_CTRL_READY);

    std::filesystem::remove_all(rooted("/overlay/work/recv.gcode"));
    EXPECT_EQ(chunk(2, 2, b, md5_of(a + b))["code"].asInt(), 0);
    EXPECT_EQ(job(), a + b);
    EXPECT_EQ(pkg_count.load(), 0);
}

// A missing chunk directory gives -3 instead of ending the process.
TEST_F(JobRoutes, MergeWithoutItsDirectoryDoesNotEndTheDaemon) {
    EXPECT_EQ(merge_splite(rooted("/no/such/dir/"), "x"), -3);
}

TEST_F(JobRoutes, ControlActions) {
    auto control = [](const std::string& query) {
        protocol::HttpRequest req;
        req.set_target("/process/control" + query);
        return parse_reply(switch_cmd(&req));
    };
    control_change_status(MOTOR_CTRL_WORKING);
    laser_info.flags = 0;
    // No action parameter reads as 0: pause.
    EXPECT_EQ(control("")["code"].asInt(), 0);
    EXPECT_TRUE(laser_flag_test(pause_cmd_flag));
    EXPECT_EQ(status_btn.load(), 0);

    put("/overlay/work/recv.gcode", "G1\n");
    // Stop sets stop_cmd_flag, deletes the job file and sets status_btn to 3 and status_carving to
    // 3.
    Json::Value r = control("?action=2");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_TRUE(laser_flag_test(stop_cmd_flag));
    EXPECT_FALSE(job_exists());
    EXPECT_EQ(status_btn.load(), 3);
    EXPECT_EQ(status_carving.load(), 3);

    control_change_status(MOTOR_CTRL_PAUSED);
    status_current_door = 1;
    control("?action=3");
    EXPECT_EQ(get_cur_status(), MOTOR_CTRL_RESUMING);
    EXPECT_EQ(status_btn.load(), 2);
    line_.frames();

    r = control("?action=4");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(r["result"].asString(), "ok");
    // Home sends "$H\rM6\r" as one frame and sets status_btn to 4.
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"$H\rM6\r"});
    EXPECT_EQ(status_btn.load(), 4);

    testing::internal::CaptureStdout();
    // An unknown action only prints and still replies code 0.
    r = control("?action=7");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "undefined cmd id\n\n");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(control("?action=1")["result"].asString(), "ok");

    // A repeated key acts on nothing.
    status_btn = 4;
    // With the key twice the action is not read: code 1 and status_btn stays 4.
    r = control("?action=0&action=0");
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["result"].asString(), "fail");
    EXPECT_EQ(status_btn.load(), 4);

    // The home command that cannot be sent.
    fd_serial_mcu = -1;
    r = control("?action=4");
    EXPECT_EQ(r["code"].asInt(), -1);
    EXPECT_EQ(r["result"].asString(), "fail");
}

TEST_F(JobRoutes, StatusStartAndLid) {
    protocol::HttpRequest req;
    status_btn = 4;
    // The status is status_btn; in LightBurn MCU mode it is 5, and that 5 stays in status_btn once
    // the mode is off.
    EXPECT_EQ(parse_reply(get_process_status(&req))["status"].asInt(), 4);
    lbn_mcu_mode_set(true);
    EXPECT_EQ(parse_reply(get_process_status(&req))["status"].asInt(), 5);
    lbn_mcu_mode_set(false);
    EXPECT_EQ(status_btn.load(), 5);

    // Start with no job file: code 0, status 2, nothing to the MCU.
    line_.frames();
    testing::internal::CaptureStdout();
    // exec_laser with no job file still replies code 0, sets status_btn 2 and flag_carving, and
    // sends nothing to the MCU.
    EXPECT_EQ(parse_reply(exec_laser(&req))["code"].asInt(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("id:0,status:2"), std::string::npos);
    EXPECT_EQ(status_btn.load(), 2);
    EXPECT_TRUE(flag_carving.load());
    EXPECT_TRUE(line_.frames(5).empty());

    // The lid file reads closed (1) as built, 0 once it holds "0\n", and -1 once it is gone.
    EXPECT_EQ(parse_reply(get_door_status(&req))["status"].asInt(), 1);
    put("/sys/class/gpio/gpio40/value", "0\n");
    EXPECT_EQ(parse_reply(get_door_status(&req))["status"].asInt(), 0);
    std::filesystem::remove(rooted("/sys/class/gpio/gpio40/value"));
    EXPECT_EQ(parse_reply(get_door_status(&req))["status"].asInt(), -1);
}

// x and y are starts, w and h exclusive ends, s the step: 0 to 2 by 1 in x and 0 to 1 in y give
// six points, y varying fastest, z 0, with M150S1 before and M150S0 after.
TEST_F(JobRoutes, LaserScan) {
    auto scan = [](const std::string& body) {
        protocol::HttpRequest req;
        req.set_body(body);
        return laser_scan_3d(&req);
    };
    line_.frames();
    testing::internal::CaptureStdout();
    EXPECT_EQ(scan("{\"x\":0,\"w\":3,\"s\":1,\"y\":0,\"h\":2}"), "help");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line_.frames(), (std::vector<std::string>{"M150S1\r", "M150S0\r"}));
    std::string points;
    for (size_t p = out.find("x:"); p != std::string::npos; p = out.find("x:", p + 1)) {
        points += out.substr(p, out.find('\n', p) - p + 1);
    }
    EXPECT_EQ(points,
              "x:0.000000,y:0.000000,z:0.000000\nx:0.000000,y:1.000000,z:0.000000\n"
              "x:1.000000,y:0.000000,z:0.000000\nx:1.000000,y:1.000000,z:0.000000\n"
              "x:2.000000,y:0.000000,z:0.000000\nx:2.000000,y:1.000000,z:0.000000\n");

    // A body that is not JSON, or a field that is not a number, gets an empty reply.
    EXPECT_EQ(scan("not json"), "");
    EXPECT_EQ(scan("{\"x\":\"0\",\"w\":3,\"s\":1,\"y\":0,\"h\":2}"), "");
    // A step of 0 or below, or a 100000 by 100000 grid, is refused with code 1.
    for (const char* refused : {"{\"x\":0,\"w\":3,\"s\":0,\"y\":0,\"h\":2}",
                                "{\"x\":0,\"w\":3,\"s\":-1,\"y\":0,\"h\":2}",
                                "{\"x\":0,\"w\":100000,\"s\":1,\"y\":0,\"h\":100000}"}) {
        EXPECT_EQ(parse_reply(scan(refused))["code"].asInt(), 1) << refused;
    }
    // An end before the start is an empty grid, whatever the step: no
    // point, nothing for the MCU.
    for (const char* empty : {"{\"x\":5,\"w\":3,\"s\":1,\"y\":0,\"h\":2}",
                              "{\"x\":5,\"w\":3,\"s\":0,\"y\":0,\"h\":2}",
                              "{\"x\":0,\"w\":3,\"s\":1,\"y\":9,\"h\":2}",
                              "{\"x\":-2147483648,\"w\":2147483647,\"s\":1,\"y\":2,\"h\":2}"}) {
        EXPECT_EQ(scan(empty), "help") << empty;
    }
    EXPECT_TRUE(line_.frames(5).empty());
}
