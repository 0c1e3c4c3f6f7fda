// The person at the machine: the button starts, pauses, resumes and stops a
// job; the lid pauses it; the LEDs show it.
#include <gtest/gtest.h>

#include "tests/integration/it_util.h"

namespace {
// Runs the simulated device at time scale 0.2, slower than `settled_device`'s 0.01, so that a
// button press lasts long enough to be sampled.
class AtTheMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // Slow enough that a 200 ms press is 20 samples even on a busy host.
        sim_ = std::make_unique<sim_driver>(QRLO_SIM_BINARY, dir_.path(), 0.2);
        ASSERT_TRUE(sim_->start()) << sim_->stderr_text();
        // The MCU delay is set before `settle`, so start-up runs under the same delay as the
        // tests.
        sim_->command("mcu delay 40");
        ASSERT_TRUE(settle(*sim_));
    }
    sim_driver& sim() { return *sim_; }
    // Counts the MCU frames whose text or action byte equals `what`. For example, `frames("A1")`
    // counts pause actions.
    size_t frames(const std::string& what) { return count_of(mcu_commands(sim()), what); }
    scratch_dir dir_{"qrlo_it"};
    std::unique_ptr<sim_driver> sim_;
};
}  // namespace

TEST_F(AtTheMachine, ButtonStartsPausesResumesAndStops) {
    std::string job = gcode_of_size(120000);
    load_job(sim(), job);
    // Uses `EXPECT_EQ` with offset 9, so the colours must sit exactly there in the reply, not
    // merely appear somewhere in it.
    EXPECT_EQ(sim().command("led").find("red=1:1000000:500000 green=1:1000000:500000 blue=1"), 9u)
        << "white when ready";

    ASSERT_EQ(sim().command("press 200"), "sim: ok press");
    ASSERT_TRUE(sim().wait_event_named("job_start"));
    ASSERT_TRUE(sim().wait_state("mode=3 status_btn=2"));
    EXPECT_NE(sim().command("led").find("red=0:1000000:500000 green=1:1000000:500000 blue=0"),
              std::string::npos);

    sim().command("press 200");
    ASSERT_TRUE(sim().wait_state("mode=6"));
    // A press while running pauses the job (mode 6) and sends exactly one A1 action.
    EXPECT_EQ(frames("A1"), 1u);

    sim().command("press 200");
    ASSERT_TRUE(sim().wait_state("mode=3"));
    // The next press resumes the job (mode 3) with a single A0 action.
    EXPECT_EQ(frames("A0"), 1u);

    // A long press stops the job at the next packet boundary.
    sim().command("hold");
    Json::Value end = wait_job_end(sim());
    sim().command("release");
    ASSERT_FALSE(end.isNull());
    EXPECT_EQ(end["reason"].asString(), "stopped");
    // Fewer bytes than the job holds proves the stop came before the job's end.
    EXPECT_LT(end["bytes"].asUInt64(), job.size());
    // A stop ends with two A2 actions in all. On a timeout, the tail of the daemon's output is
    // shown.
    ASSERT_TRUE(wait_until([&] { return frames("A2") == 2; }, std::chrono::seconds(10)))
        << sim().stdout_text().substr(sim().stdout_text().size() - 3000);
    ASSERT_TRUE(sim().wait_state("mode=0"));
    EXPECT_TRUE(events_named(sim(), "protocol_error").empty());
}

TEST_F(AtTheMachine, LidPausesAStartedJobAndBlocksTheStart) {
    load_job(sim(), gcode_of_size(120000));
    sim().command("lid open");
    sim().command("press 200");
    // With the lid open, the press does not start the job. The device stays in mode 2 and the LED
    // line shows the pointer on.
    ASSERT_TRUE(sim().wait_stdout("check door status is zero"));
    EXPECT_NE(sim().command("state").find("mode=2"), std::string::npos);
    EXPECT_NE(sim().command("led").find("pointer=1"), std::string::npos);

    sim().command("lid close");
    ASSERT_TRUE(sim().wait_state("door=1"));
    sim().command("press 200");
    ASSERT_TRUE(sim().wait_state("mode=3 status_btn=2"));
    sim().command("lid open");
    ASSERT_TRUE(sim().wait_state("mode=6"));
    // Resuming with the lid open keeps the job paused.
    sim().command("press 200");
    ASSERT_TRUE(sim().wait_stdout("ctrl_change_to_Resume"));
    EXPECT_NE(sim().command("state").find("mode=6"), std::string::npos);
    sim().command("lid close");
    ASSERT_TRUE(sim().wait_state("door=1"));
    sim().command("press 200");
    ASSERT_TRUE(sim().wait_state("mode=3"));
    Json::Value end = wait_job_end(sim());
    // When no job end arrives, every event except packets and lights is printed to show where the
    // job stalled.
    if (end.isNull()) {
        for (auto& ev : sim().events()) {
            std::string e = ev["event"].asString();
            if (e != "packet" && e != "light") printf("%s", ev.toStyledString().c_str());
        }
    }
    ASSERT_FALSE(end.isNull()) << sim().command("state") << sim().command("mcu status");
    EXPECT_EQ(end["reason"].asString(), "finished");
}
