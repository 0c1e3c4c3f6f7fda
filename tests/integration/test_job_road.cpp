// The road of a job through the simulated device: uploaded over HTTP
// (whole or in chunks), started with the button, streamed to the MCU
// byte-exact, controlled over HTTP, finished.
#include <gtest/gtest.h>

#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

namespace {

// Each test gets a new simulator in its own scratch directory, started and settled in SetUp, so no
// job or mode carries over from one test to the next.
class JobRoad : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<sim_driver>(QRLO_SIM_BINARY, dir_.path(), 0.2);
        // A fatal failure in SetUp skips the test body, and the simulator's stderr is attached to
        // explain a failed start.
        ASSERT_TRUE(sim_->start()) << sim_->stderr_text();
        ASSERT_TRUE(settle(*sim_));
    }
    sim_driver& sim() { return *sim_; }
    int port() { return sim_->http_port(); }
    // Used after every upload that succeeds: mode=2 must come, and the led reply must contain the
    // given settings as a substring. Its ASSERT returns only from this helper, so the calling test
    // goes on after a failed wait.
    void expect_ready_and_white() {
        ASSERT_TRUE(sim().wait_state("mode=2"));
        EXPECT_NE(sim().command("led").find("red=1:1000000:500000 green=1:1000000:500000 blue=1"),
                  std::string::npos);
    }
    // Declared before sim_, so, since members are destroyed in reverse order, the simulator goes
    // before the directory whose path it was given.
    scratch_dir dir_{"qrlo_it"};
    std::unique_ptr<sim_driver> sim_;
};

}  // namespace

TEST_F(JobRoad, WholeUploadButtonStartFinishIdle) {
    const std::string job = gcode_of_size(40000, 3);
    // The digest goes out with the upload and comes back twice, as cal_md5 in the reply and as md5
    // in the job_end event, so a lost or changed byte anywhere on the way fails the test.
    const std::string md5 = md5_hex(job.data(), job.size());
    http_reply r = http_post(port(), "/process/upload?md5=" + md5, job);
    ASSERT_EQ(r.status, 200);
    Json::Value reply = json_of(r.body);
    EXPECT_EQ(reply["code"].asInt(), 0) << r.body;
    EXPECT_EQ(reply["cal_md5"].asString(), md5);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Content-Type"), "");
    expect_ready_and_white();

    // A second upload while a job is loaded: busy.
    EXPECT_EQ(json_of(http_post(port(), "/process/upload?md5=" + md5, job).body)["code"].asInt(), 2);

    // Only the button press starts the loaded job, and the reply line confirms that the simulator
    // took the command.
    ASSERT_EQ(sim().command("press 200"), "sim: ok press");
    Json::Value end = wait_job_end(sim());
    ASSERT_FALSE(end.isNull());
    EXPECT_EQ(end["md5"].asString(), md5);
    EXPECT_EQ(end["reason"].asString(), "finished");
    // After the finish the device passes through mode=8 with HTTP status 3, then reaches idle
    // (mode=0, status_btn=4, HTTP status 4) within up to 30 seconds.
    ASSERT_TRUE(sim().wait_state("mode=8"));
    EXPECT_EQ(json_of(http_get(port(), "/process/status").body)["status"].asInt(), 3);
    ASSERT_TRUE(sim().wait_state("mode=0 status_btn=4", std::chrono::seconds(30)));
    EXPECT_EQ(json_of(http_get(port(), "/process/status").body)["status"].asInt(), 4);
}

// The chunks are sent as 3, 1, 2, and each must be acknowledged and the job_end MD5 must still
// match, so the chunk number, not the arrival order, places each 10000-byte part; chunk n carries
// parts[n - 1].
TEST_F(JobRoad, ChunksSentOutOfOrder) {
    const std::string job = gcode_of_size(30000, 5);
    const std::string md5 = md5_hex(job.data(), job.size());
    const std::string parts[3] = {job.substr(0, 10000), job.substr(10000, 10000), job.substr(20000)};
    http_client client(port());
    for (int n : {3, 1, 2}) {
        std::string body = multipart_body("----qrlo", {{"chunkNumber", std::to_string(n)},
                                                       {"totalNumber", "3"},
                                                       {"chunkSize", "10000"},
                                                       {"md5", md5}},
                                          "file", "blob", parts[n - 1]);
        http_reply r = client.request("POST", "/process/multipart", body,
                                      {{"Content-Type", "multipart/form-data; boundary=----qrlo"}});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(json_of(r.body)["code"].asInt(), 0) << "chunk " << n << ": " << r.body;
    }
    expect_ready_and_white();
    sim().command("press 200");
    Json::Value end = wait_job_end(sim());
    ASSERT_FALSE(end.isNull());
    EXPECT_EQ(end["md5"].asString(), md5);
}

TEST_F(JobRoad, PauseResumeStopOverHttp) {
    // The MCU delay and the 120000-byte job keep the stream running while pause, resume and stop
    // are sent.
    sim().command("mcu delay 40");
    const std::string job = gcode_of_size(120000, 7);
    const std::string md5 = md5_hex(job.data(), job.size());
    ASSERT_EQ(json_of(http_post(port(), "/process/upload?md5=" + md5, job).body)["code"].asInt(), 0);
    ASSERT_TRUE(sim().wait_state("mode=2"));
    // The application marks the job as started; the button starts it.
    EXPECT_EQ(json_of(http_get(port(), "/process/start").body)["code"].asInt(), 0);
    sim().command("press 200");
    ASSERT_TRUE(wait_packet(sim(), 3));

    http_client client(port());
    // action=0 pauses (mode=6, status 0), action=3 resumes (mode=3, and more than two further
    // packets within 10 s), and action=2 stops with reason stopped and removes recv.gcode.
    EXPECT_EQ(json_of(client.request("GET", "/process/control?action=0").body)["code"].asInt(), 0);
    ASSERT_TRUE(sim().wait_state("mode=6"));
    EXPECT_EQ(json_of(client.request("GET", "/process/status").body)["status"].asInt(), 0);
    size_t packets = events_named(sim(), "packet").size();

    EXPECT_EQ(json_of(client.request("GET", "/process/control?action=3").body)["code"].asInt(), 0);
    ASSERT_TRUE(sim().wait_state("mode=3"));
    ASSERT_TRUE(wait_until([&] { return events_named(sim(), "packet").size() > packets + 2; },
                           std::chrono::seconds(10)));

    EXPECT_EQ(json_of(client.request("GET", "/process/control?action=2").body)["code"].asInt(), 0);
    Json::Value end = wait_job_end(sim());
    ASSERT_FALSE(end.isNull());
    EXPECT_EQ(end["reason"].asString(), "stopped");
    ASSERT_TRUE(sim().wait_state("mode=0"));
    EXPECT_FALSE(file_exists(sim().root() + "/overlay/work/recv.gcode"));
    // Across the run the MCU must see A1 once, A0 once and A2 twice, with the stop sent two times
    // as in McuLink's stop test.
    auto cmds = mcu_commands(sim());
    EXPECT_EQ(count_of(cmds, "A1"), 1u);
    EXPECT_EQ(count_of(cmds, "A0"), 1u);
    EXPECT_EQ(count_of(cmds, "A2"), 2u);
    EXPECT_TRUE(events_named(sim(), "protocol_error").empty());
}

// An unmatched path gives an empty 200 with no CORS header, while OPTIONS on a known path with a
// query string gets both CORS headers and a code 0 body, and the one connection stays open
// throughout.
TEST_F(JobRoad, ServerBasics) {
    // No match: an empty 200 without CORS headers; keep-alive works.
    http_client client(port());
    http_reply r = client.request("GET", "/nothing/here");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 0);
    r = client.request("OPTIONS", "/process/status?x=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 1);
    EXPECT_EQ(r.count("Access-Control-Allow-Headers"), 1);
    EXPECT_EQ(json_of(r.body)["code"].asInt(), 0);
    EXPECT_TRUE(client.connected());
}
