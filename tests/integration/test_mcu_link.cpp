// The MCU link through the simulated MCU: the start-up exchange, jobs
// arriving byte-exact, re-sends, stop and pause at packet boundaries, the
// finish.
#include <gtest/gtest.h>

#include "tests/integration/it_util.h"

namespace {
// There is no SetUp: each test calls start itself to pass its own --before commands and scale. The
// ASSERT inside start returns only from start, so a failed launch shows up in the test's next
// wait.
class McuLink : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}, double scale = 0.01) {
        sim_ = std::make_unique<sim_driver>(QRLO_SIM_BINARY, dir_.path(), scale, std::move(extra));
        ASSERT_TRUE(sim_->start()) << sim_->stderr_text();
    }
    sim_driver& sim() { return *sim_; }
    scratch_dir dir_{"qrlo_it"};
    std::unique_ptr<sim_driver> sim_;
};
}  // namespace

// (The head query's two-second wait is held open until the exchange is
// over: a busy host may take longer than its twenty real milliseconds.)
TEST_F(McuLink, StartupQueriesHeadAndSuite) {
    // C1 is the last of the five expected commands, so the clock is released once it has been
    // seen.
    start({"--before", "clock hold 2000"});
    ASSERT_TRUE(sim().wait_state("mode=0"));
    ASSERT_TRUE(wait_until([&] { return count_of(mcu_commands(sim()), "C1") == 1; },
                           std::chrono::seconds(10)));
    sim().command("clock release");
    // The init mode asks for the head every two seconds until the suite
    // reply ends it, so a later query may come between the others.
    std::vector<std::string> cmds;
    // Keeps only the first "M26\n\r" and every other command in order, then compares the first
    // five with the expected sequence; any later commands are allowed.
    for (const auto& c : mcu_commands(sim())) {
        if (c != "M26\n\r" || count_of(cmds, c) == 0) cmds.push_back(c);
    }
    std::vector<std::string> expected = {"$GETID\n$GETVER\nM134\n", "M26\n\r", "M28\n\r", "$H\n",
                                         "C1"};
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 5), expected);
}

// With "mcu head 1" the device sends $H directly, and neither M28 nor C1 is sent before idle.
TEST_F(McuLink, HeadAt45DegreesHomesAtOnce) {
    start({"--before", "mcu head 1", "--before", "clock hold 2000"});
    ASSERT_TRUE(wait_until([&] { return count_of(mcu_commands(sim()), "$H\n") == 1; },
                           std::chrono::seconds(10)));
    ASSERT_TRUE(sim().wait_state("mode=0"));
    sim().command("clock release");
    auto cmds = mcu_commands(sim());
    EXPECT_EQ(count_of(cmds, "M28\n\r"), 0u);
    EXPECT_EQ(count_of(cmds, "C1"), 0u);
}

TEST_F(McuLink, NoLaserHeadGoesIdleWithoutHoming) {
    // With no head reported, the device logs it and goes idle without ever sending $H.
    start({"--before", "mcu head none"});
    ASSERT_TRUE(sim().wait_stdout("no laser header"));
    ASSERT_TRUE(sim().wait_state("mode=0"));
    EXPECT_EQ(count_of(mcu_commands(sim()), "$H\n"), 0u);
}

// The sizes sit around the 512-byte packet: 1024 fills exactly 2 packets, 1025 needs 3 with one
// byte in the last, and 300000 needs (300000 + 511) / 512 = 586. nth counts jobs, so each wait
// looks for the nth job_end and the nth switch-off command.
TEST_F(McuLink, JobsArriveByteExact) {
    start();
    ASSERT_TRUE(settle(sim()));
    size_t nth = 0;
    for (size_t size : {1024u, 1025u, 300000u}) {
        std::string job = gcode_of_size(size, static_cast<unsigned>(size));
        load_job(sim(), job);
        ASSERT_EQ(sim().command("fsm start"), "sim: ok fsm start");
        Json::Value end = wait_job_end(sim(), ++nth);
        ASSERT_FALSE(end.isNull()) << "job of " << size << " bytes did not end";
        EXPECT_EQ(end["bytes"].asUInt64(), size);
        EXPECT_EQ(end["md5"].asString(), md5_hex(job.data(), job.size()));
        EXPECT_EQ(end["packets"].asUInt(), (size + 511) / 512);
        EXPECT_EQ(end["reason"].asString(), "finished");
        // Finish, its switch-off commands after 32 calls, then idle.
        ASSERT_TRUE(wait_until(
            [&] { return count_of(mcu_commands(sim()), "M14S0\r\nM15S0\n") == nth; },
            std::chrono::seconds(20)))
            << size;
        ASSERT_TRUE(sim().wait_state("mode=0 status_btn=4")) << size;
        // The received job file is gone after every job, whatever its size.
        EXPECT_FALSE(file_exists(sim().root() + "/overlay/work/recv.gcode"));
    }
    EXPECT_TRUE(events_named(sim(), "protocol_error").empty());
}

// An empty job sends no packet and shows all_count=0 send_state=0 in mode=3, and it moves on to
// mode=8 and then idle only when the MCU sends M6.
TEST_F(McuLink, EmptyJobWaitsForTheMcu) {
    start();
    ASSERT_TRUE(settle(sim()));
    load_job(sim(), "");
    sim().command("fsm start");
    ASSERT_TRUE(sim().wait_state("mode=3"));
    EXPECT_NE(sim().command("state").find("all_count=0 send_state=0"), std::string::npos);
    EXPECT_TRUE(events_named(sim(), "packet").empty());
    sim().command("mcu send M6\\n");
    ASSERT_TRUE(sim().wait_state("mode=8"));
    ASSERT_TRUE(sim().wait_state("mode=0"));
}

// The 5000-byte job makes (5000 + 511) / 512 = 10 packets. The two refusals and one CRC error add
// 3 replies for 13 in all, and the first packet's replies read B1, B1, B2, then B0.
TEST_F(McuLink, RefusedAndDamagedPacketsAreSentAgain) {
    start();
    ASSERT_TRUE(settle(sim()));
    std::string job = gcode_of_size(5000);
    // The first packet is refused twice, then damaged once.
    sim().command("mcu refuse 2");
    sim().command("mcu crc 1");
    load_job(sim(), job);
    sim().command("fsm start");
    Json::Value end = wait_job_end(sim());
    // On failure, prints the state, the MCU status and the last 4000 characters of the device
    // output.
    ASSERT_FALSE(end.isNull()) << sim().command("state") << "\n" << sim().command("mcu status") << "\n"
                               << sim().stdout_text().substr(sim().stdout_text().size() > 4000 ? sim().stdout_text().size() - 4000 : 0);
    EXPECT_EQ(end["md5"].asString(), md5_hex(job.data(), job.size()));
    EXPECT_TRUE(events_named(sim(), "protocol_error").empty());

    std::vector<std::string> replies;
    for (auto& ev : events_named(sim(), "packet")) replies.push_back(ev["reply"].asString());
    EXPECT_EQ(count_of(replies, "B1"), 2u);
    EXPECT_EQ(count_of(replies, "B2"), 1u);
    ASSERT_EQ(replies.size(), 10u + 3u);
    EXPECT_EQ(std::vector<std::string>(replies.begin(), replies.begin() + 4),
              (std::vector<std::string>{"B1", "B1", "B2", "B0"}));
    // The interrupt byte went out once, after the CRC error.
    EXPECT_EQ(count_of(mcu_commands(sim()), "FF"), 1u);
}

TEST_F(McuLink, StopMidJobAtAPacketBoundary) {
    start();
    ASSERT_TRUE(settle(sim()));
    // The MCU delay keeps the 100000-byte job streaming when the stop comes after the third
    // packet.
    sim().command("mcu delay 300");
    load_job(sim(), gcode_of_size(100000));
    sim().command("fsm start");
    ASSERT_TRUE(wait_packet(sim(), 3));
    sim().command("fsm stop");
    Json::Value end = wait_job_end(sim());
    ASSERT_FALSE(end.isNull());
    EXPECT_EQ(end["reason"].asString(), "stopped");
    // The stop goes out twice, and no packet after it.
    ASSERT_TRUE(wait_until([&] { return count_of(mcu_commands(sim()), "A2") == 2; },
                           std::chrono::seconds(10)));
    // stop_seen latches at the first A2 frame event, and every event after it must be something
    // other than a packet.
    bool stop_seen = false;
    for (auto& ev : sim().events()) {
        if (ev["event"] == "frame" && ev["byte"] == "A2") stop_seen = true;
        if (stop_seen) {
            EXPECT_NE(ev["event"].asString(), "packet");
        }
    }
    EXPECT_TRUE(sim().wait_stdout("is Stoped"));
    ASSERT_TRUE(sim().wait_state("mode=0"));
}

TEST_F(McuLink, PauseMidJobHoldsThePackets) {
    start();
    ASSERT_TRUE(settle(sim()));
    sim().command("mcu delay 300");
    load_job(sim(), gcode_of_size(100000));
    sim().command("fsm start");
    ASSERT_TRUE(wait_packet(sim(), 2));
    sim().command("fsm pause");
    ASSERT_TRUE(sim().wait_state("mode=6"));
    EXPECT_EQ(count_of(mcu_commands(sim()), "A1"), 1u);
    size_t packets = events_named(sim(), "packet").size();
    // Paused: nothing more is streamed, and the MCU does not end the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(events_named(sim(), "packet").size(), packets);
    EXPECT_TRUE(events_named(sim(), "job_end").empty());
    // The pause leaves both status_btn and status_carving at 0 in the state line.
    EXPECT_NE(sim().command("state").find("status_btn=0 status_carving=0"), std::string::npos);
}
