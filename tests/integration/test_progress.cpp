// "/process/progress" through the simulated device, at several points of a
// paced job, paused and resumed.
#include <gtest/gtest.h>

#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

using namespace std::chrono_literals;

namespace {

class Progress : public settled_device {
protected:
    Json::Value progress() { return json_of(http_get(sim().http_port(), "/process/progress").body); }
};

}  // namespace

TEST_F(Progress, ThroughAPausedJob) {
    Json::Value p = progress();
    EXPECT_EQ(p["code"].asInt(), 0);
    EXPECT_EQ(p["result"].asString(), "ok");
    EXPECT_EQ(p["packets_total"].asUInt(), 0u);
    EXPECT_EQ(p["eta_s"].asInt(), -1);
    EXPECT_EQ(p["mode"].asInt(), 0);

    // 400 packets; the MCU takes 10 ms (real) over each.
    const std::string job = gcode_of_size(400 * 512 - 100, 3);
    load_job(sim(), job);
    sim().command("mcu delay 1000");
    sim().command("fsm start");

    ASSERT_TRUE(wait_packet(sim(), 60));
    p = progress();
    EXPECT_EQ(p["mode"].asInt(), 3);
    EXPECT_EQ(p["packets_total"].asUInt(), 400u);
    EXPECT_EQ(p["bytes_total"].asUInt(), job.size());
    const unsigned sent = p["packets_sent"].asUInt();
    EXPECT_GE(sent, 60u);
    EXPECT_LT(sent, 400u);
    EXPECT_EQ(p["bytes_sent"].asUInt(), sent * 512u);
    // About 340 packets at 10 ms (and more on a busy machine) are left.
    EXPECT_GE(p["eta_s"].asInt(), 1);
    EXPECT_LE(p["eta_s"].asInt(), 60);

    // Paused: the carving time stands still.
    sim().command("fsm pause");
    ASSERT_TRUE(sim().wait_state("mode=6"));
    const Json::Value paused = progress();
    EXPECT_EQ(paused["mode"].asInt(), 6);
    const unsigned at_pause = paused["packets_sent"].asUInt();
    EXPECT_GT(at_pause, sent);
    std::this_thread::sleep_for(1500ms);
    p = progress();
    EXPECT_EQ(p["elapsed_s"].asInt(), paused["elapsed_s"].asInt());
    EXPECT_EQ(p["packets_sent"].asUInt(), at_pause);

    sim().command("fsm resume");
    ASSERT_TRUE(wait_packet(sim(), static_cast<int>(at_pause) + 20));
    p = progress();
    EXPECT_GT(p["packets_sent"].asUInt(), at_pause);
    EXPECT_GE(p["eta_s"].asInt(), 0);

    // The end: everything sent, nothing left, the carving time kept.
    ASSERT_TRUE(wait_job_end(sim()).isObject());
    ASSERT_TRUE(wait_until([&] { return progress()["packets_sent"].asUInt() == 400u; }, 20s));
    p = progress();
    EXPECT_EQ(p["bytes_sent"].asUInt(), job.size());
    EXPECT_EQ(p["eta_s"].asInt(), 0);
    EXPECT_GE(p["elapsed_s"].asInt(), paused["elapsed_s"].asInt());
}
