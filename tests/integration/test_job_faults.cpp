// The job road under faults, through the simulated device: stops that
// reach the MCU whatever happens to the packet in flight, modes forced
// after a wait only when nobody changed them meanwhile, a pause on the last
// acknowledgement, the lid as an interlock on its state, the head query,
// the job file let go, raw UART input, and the simulated MCU's contract.
#include <dirent.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>

#include "sim/sim_http_client.h"
#include "sim/sim_pty.h"
#include "tests/integration/it_util.h"

namespace {

using namespace std::chrono_literals;

// One simulated device for one case.
struct device {
    explicit device(std::vector<std::string> extra = {}, double scale = 0.01)
        : sim(QRLO_SIM_BINARY, dir.path(), scale, std::move(extra)) {}
    // Starts the device and waits until it is idle and quiet.
    bool start() { return sim.start() && settle(sim); }
    int port() const { return sim.http_port(); }
    size_t frames(const std::string& what) const { return count_of(mcu_commands(sim), what); }
    bool printed(const std::string& needle) const {
        return sim.stdout_text().find(needle) != std::string::npos;
    }
    // Waits for the n-th event of this name (1-based).
    bool wait_nth(const std::string& name, size_t n, std::chrono::milliseconds timeout = 20s) const {
        return wait_until([&] { return events_named(sim, name).size() >= n; }, timeout);
    }
    // A job streaming with a slow MCU, paused once two packets went.
    void pause_a_running_job(const std::string& job) {
        sim.command("mcu delay 100");
        load_job(sim, job);
        sim.command("fsm start");
        ASSERT_TRUE(wait_packet(sim, 1));
        sim.command("fsm pause");
        ASSERT_TRUE(sim.wait_state("mode=6"));
    }
    bool wait_reply(const std::string& hex) const {
        return sim.wait_event([&](const Json::Value& ev) { return ev["event"] == "reply" && ev["hex"] == hex; },
                              20s);
    }
    scratch_dir dir{"qrlo_it"};
    sim_driver sim;
};

int upload_whole(int port, const std::string& job) {
    const std::string md5 = md5_hex(job.data(), job.size());
    return json_of(http_post(port, "/process/upload?md5=" + md5, job).body)["code"].asInt();
}

int upload_chunked(int port, const std::string& job) {
    const std::string md5 = md5_hex(job.data(), job.size());
    std::string body = multipart_body("----qrlo",
                                      {{"chunkNumber", "1"},
                                       {"totalNumber", "1"},
                                       {"chunkSize", std::to_string(job.size())},
                                       {"md5", md5}},
                                      "file", "blob", job);
    return json_of(http_post(port, "/process/multipart", body,
                             {{"Content-Type", "multipart/form-data; boundary=----qrlo"}})
                       .body)["code"]
        .asInt();
}

// Starts the loaded job with a click and waits until it has ended; returns
// its job_end event.
Json::Value click_and_run(device& d, size_t nth_job) {
    EXPECT_EQ(d.sim.command("press 200"), "sim: ok press");
    return wait_job_end(d.sim, nth_job);
}

// Descriptors of the simulator's process that still point at the job file.
int job_file_descriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        char target[4096];
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = '\0';
        if (strstr(target, "recv.gcode")) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

// Whatever happens to the packet in flight, a stop reaches the MCU: the
// stop action goes out, and the device goes through stopping to idle. An
// upload while the stop is under way is busy and changes nothing; once
// idle, the same upload is kept, ready and streamed.
TEST(JobFaults, AStopIsNeverLost) {
    const std::string job = gcode_of_size(60000, 11);
    const std::string next_job = gcode_of_size(9000, 12);
    struct row {
        const char* name;
        std::function<void(device&)> arrange;
        std::function<void(device&)> stop;
        // A new job follows the stop at once, and again once idle.
        std::function<int(int, const std::string&)> upload;
    };
    auto start_streaming = [&](device& d) {
        load_job(d.sim, job);
        ASSERT_EQ(d.sim.command("fsm start"), "sim: ok fsm start");
        ASSERT_TRUE(wait_packet(d.sim, 2));
    };
    auto http_stop = [](device& d) {
        EXPECT_EQ(json_of(http_get(d.port(), "/process/control?action=2").body)["code"].asInt(), 0);
    };
    auto long_press = [](device& d) { EXPECT_EQ(d.sim.command("press 1100"), "sim: ok press"); };
    // The acknowledgement of packet 0 is held back until the stop (and
    // what follows it) has been asked for.
    auto hold_first_ack = [&](device& d) {
        d.sim.command("mcu delay 700");
        d.sim.command("clock hold 700");
        load_job(d.sim, job);
        d.sim.command("fsm start");
        ASSERT_TRUE(d.sim.wait_event_named("clock_held"));
        d.sim.command("mcu delay 0");
    };
    const row rows[] = {
        {"dropped acknowledgement",
         [&](device& d) {
             d.sim.command("mcu drop 1");
             load_job(d.sim, job);
             d.sim.command("fsm start");
             ASSERT_TRUE(d.sim.wait_event_named("packet"));
         },
         http_stop, nullptr},
        {"empty job",
         [&](device& d) {
             load_job(d.sim, "");
             d.sim.command("fsm start");
             ASSERT_TRUE(d.sim.wait_state("mode=3"));
         },
         [](device& d) { d.sim.command("fsm stop"); }, nullptr},
        {"stop then whole upload", hold_first_ack,
         [&](device& d) {
             http_stop(d);
             EXPECT_EQ(upload_whole(d.port(), next_job), 2);
         },
         upload_whole},
        {"stop then chunked upload", hold_first_ack,
         [&](device& d) {
             http_stop(d);
             EXPECT_EQ(upload_chunked(d.port(), next_job), 2);
         },
         upload_chunked},
        {"long press while paused", [&](device& d) { d.pause_a_running_job(job); }, long_press, nullptr},
        {"long press while pausing",
         [&](device& d) {
             d.sim.command("mcu withhold A1 1000");
             start_streaming(d);
             d.sim.command("fsm pause");
             ASSERT_TRUE(d.sim.wait_state("mode=5"));
         },
         long_press, nullptr},
        {"long press while resuming",
         [&](device& d) {
             d.pause_a_running_job(job);
             if (::testing::Test::HasFatalFailure()) return;
             d.sim.command("mcu withhold A0 1000");
             d.sim.command("fsm resume");
             ASSERT_TRUE(d.sim.wait_state("mode=7"));
         },
         long_press, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        device d;
        ASSERT_TRUE(d.start()) << d.sim.stderr_text();
        r.arrange(d);
        if (HasFatalFailure()) return;
        r.stop(d);
        d.sim.command("clock release");
        // The MCU is told, and confirms.
        ASSERT_TRUE(d.wait_reply("A2")) << d.sim.command("state");
        ASSERT_TRUE(d.sim.wait_stdout("change to Stoping"));
        ASSERT_TRUE(d.sim.wait_state("mode=0")) << d.sim.command("state");
        auto ends = events_named(d.sim, "job_end");
        for (const auto& e : ends) EXPECT_EQ(e["reason"].asString(), "stopped");
        if (!r.upload) continue;
        // The job stopped, and the new one is ready, kept and streamed.
        EXPECT_FALSE(file_exists(d.sim.root() + "/overlay/work/recv.gcode"));
        ASSERT_EQ(r.upload(d.port(), next_job), 0);
        ASSERT_TRUE(d.sim.wait_state("mode=2")) << d.sim.command("state");
        std::string stored;
        ASSERT_TRUE(read_whole_file(d.sim.root() + "/overlay/work/recv.gcode", stored));
        EXPECT_EQ(stored, next_job);
        Json::Value second = click_and_run(d, 2);
        EXPECT_EQ(second["md5"].asString(), md5_hex(next_job.data(), next_job.size()));
        EXPECT_EQ(second["reason"].asString(), "finished");
    }
}

// A handler that waits and then forces a mode leaves alone a mode changed
// meanwhile: a job uploaded in the window is kept, ready, and streams on
// the next click. The window is held open through the simulator's clock.
// (The waits of the working and stopping modes have no such window: an
// upload is busy while a job runs.)
TEST(JobFaults, AJobUploadedWhileAHandlerWaitsSurvives) {
    const std::string next_job = gcode_of_size(7000, 22);
    struct row {
        const char* name;
        std::vector<std::string> before;  // simulator options
        bool settled;                     // start from a settled idle device
        int held_ms;                      // the wait held open
        std::function<void(device&)> into_the_window;
    };
    const row rows[] = {
        {"the head query's two seconds before idle",
         {"--before", "mcu head none", "--before", "clock hold 2000"}, false, 2000, [](device&) {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        device d(r.before);
        ASSERT_TRUE(r.settled ? d.start() : d.sim.start()) << d.sim.stderr_text();
        r.into_the_window(d);
        if (HasFatalFailure()) return;
        Json::Value held;
        ASSERT_TRUE(d.sim.wait_event_named("clock_held", 20s, &held));
        EXPECT_EQ(held["ms"].asInt(), r.held_ms);
        ASSERT_EQ(upload_whole(d.port(), next_job), 0) << d.sim.command("state");
        ASSERT_TRUE(d.sim.wait_state("mode=2"));
        d.sim.command("clock release");
        ASSERT_TRUE(d.sim.wait_event_named("clock_released"));
        // The waiter saw the change and forced nothing.
        ASSERT_TRUE(d.sim.wait_stdout("changed meanwhile"));
        EXPECT_NE(d.sim.command("state").find("mode=2"), std::string::npos);
        EXPECT_TRUE(file_exists(d.sim.root() + "/overlay/work/recv.gcode"));
        const size_t before = events_named(d.sim, "job_end").size();
        Json::Value end = click_and_run(d, before + 1);
        EXPECT_EQ(end["md5"].asString(), md5_hex(next_job.data(), next_job.size()));
        EXPECT_EQ(end["reason"].asString(), "finished");
    }
}

// A stop asked for before the last packet's acknowledgement is taken at
// that acknowledgement after the one-second wait; the simulated MCU does
// not end the job meanwhile, although it has all of it.
TEST(JobFaults, TheMcuDoesNotEndTheJobDuringTheWaitBeforeAStop) {
    // Slow enough that the stop's bound (3 s) outlasts one command.
    device d({}, 0.1);
    ASSERT_TRUE(d.start());
    // The acknowledgement of the only packet is held back.
    d.sim.command("mcu delay 700");
    d.sim.command("clock hold 700");
    load_job(d.sim, gcode_of_size(300));
    d.sim.command("fsm start");
    ASSERT_TRUE(d.sim.wait_event_named("clock_held"));
    d.sim.command("mcu delay 0");
    d.sim.command("clock hold 1000");  // the daemon's wait before the stop
    d.sim.command("fsm stop");
    d.sim.command("clock release");
    ASSERT_TRUE(d.wait_nth("clock_held", 2));
    // The MCU has the whole job and would end it now, but a stop is due.
    ASSERT_TRUE(d.sim.wait_event_named("job_end_deferred"));
    d.sim.command("clock release");
    Json::Value end = wait_job_end(d.sim);
    EXPECT_EQ(end["reason"].asString(), "stopped");
    ASSERT_TRUE(d.sim.wait_state("mode=0"));
    for (const auto& ev : events_named(d.sim, "reply")) {
        EXPECT_NE(ev["hex"].asString(), "4D 36 0A") << "the MCU reported the end of a stopped job";
    }
}

// A pause taken at the acknowledgement of the last packet completes the
// stream: the resume leads to the finish.
TEST(JobFaults, APauseOnTheLastAcknowledgementResumesIntoTheFinish) {
    device d;
    ASSERT_TRUE(d.start());
    const std::string job = gcode_of_size(700);  // two packets
    // Both acknowledgements are held back; the pause is asked for while the
    // last one is.
    d.sim.command("mcu delay 700");
    d.sim.command("clock hold 700");
    load_job(d.sim, job);
    d.sim.command("fsm start");
    ASSERT_TRUE(d.sim.wait_event_named("clock_held"));
    d.sim.command("clock hold 700");
    d.sim.command("clock release");
    ASSERT_TRUE(d.wait_nth("clock_held", 2));
    ASSERT_TRUE(wait_packet(d.sim, 1));
    d.sim.command("fsm pause");
    d.sim.command("mcu delay 0");
    d.sim.command("clock release");
    ASSERT_TRUE(d.sim.wait_state("mode=6"));
    // Every packet is accepted: the stream is complete.
    std::string state = d.sim.command("state");
    EXPECT_NE(state.find("pkg_index=2 all_count=2"), std::string::npos) << state;
    EXPECT_NE(state.find("flags=0x"), std::string::npos);
    unsigned flags = 0;
    sscanf(state.c_str() + state.find("flags=0x") + 8, "%x", &flags);
    EXPECT_TRUE(flags & 0x04) << state;
    d.sim.command("fsm resume");
    Json::Value end = wait_job_end(d.sim);
    EXPECT_EQ(end["reason"].asString(), "finished");
    EXPECT_EQ(end["md5"].asString(), md5_hex(job.data(), job.size()));
    ASSERT_TRUE(d.sim.wait_state("mode=8"));
    ASSERT_TRUE(d.sim.wait_state("mode=0"));
}

// The lid is read when a start or a resume is asked for; while a job runs,
// a lid that does not read closed pauses it, even when it opened during a
// resume.
TEST(JobFaults, TheLidIsAnInterlockOnItsState) {
    const std::string job = gcode_of_size(80000, 31);
    {
        SCOPED_TRACE("start refused with the lid open or unreadable");
        device d;
        ASSERT_TRUE(d.start());
        load_job(d.sim, job);
        for (const char* lid : {"open", "unreadable"}) {
            d.sim.command(std::string("lid ") + lid);
            d.sim.command("fsm start");
            EXPECT_NE(d.sim.command("state").find("mode=2"), std::string::npos) << lid;
        }
        EXPECT_TRUE(events_named(d.sim, "packet").empty());
    }
    {
        SCOPED_TRACE("resume refused the moment the lid opens");
        device d;
        ASSERT_TRUE(d.start());
        d.pause_a_running_job(job);
        if (HasFatalFailure()) return;
        // No wait for the lid monitor's next poll.
        d.sim.command("lid open");
        d.sim.command("fsm resume");
        EXPECT_NE(d.sim.command("state").find("mode=6"), std::string::npos);
        d.sim.command("lid unreadable");
        d.sim.command("fsm resume");
        EXPECT_NE(d.sim.command("state").find("mode=6"), std::string::npos);
        EXPECT_EQ(d.frames("A0"), 0u);
    }
    {
        SCOPED_TRACE("a lid opened during a resume pauses the job");
        device d;
        ASSERT_TRUE(d.start());
        d.pause_a_running_job(job);
        if (HasFatalFailure()) return;
        d.sim.command("mcu withhold A0 1000");
        d.sim.command("fsm resume");
        ASSERT_TRUE(d.sim.wait_state("mode=7"));
        d.sim.command("lid open");
        ASSERT_TRUE(d.sim.wait_state("door=0"));
        // The MCU confirms the resume only now.
        d.sim.command("mcu bytes A0");
        ASSERT_TRUE(d.sim.wait_state("mode=6")) << d.sim.command("state");
        EXPECT_EQ(d.frames("A1"), 2u);
    }
    {
        SCOPED_TRACE("the door-status route");
        device d;
        ASSERT_TRUE(d.start());
        for (auto [lid, status] : {std::pair{"close", 1}, {"open", 0}, {"unreadable", -1}}) {
            d.sim.command(std::string("lid ") + lid);
            EXPECT_EQ(json_of(http_get(d.port(), "/process/door_status").body)["status"].asInt(), status)
                << lid;
        }
    }
}

// A head that answered is not reported missing when the suite's reply
// (without "H0") has replaced its reply by the end of the query's wait.
TEST(JobFaults, AHeadThatAnsweredIsNotReportedMissing) {
    // The head query's wait lasts until both replies are in.
    device d({"--before", "mcu suite M28S1\\n", "--before", "clock hold 2000"});
    ASSERT_TRUE(d.sim.start());
    ASSERT_TRUE(d.sim.wait_event_named("clock_held"));
    ASSERT_TRUE(d.sim.wait_event([](const Json::Value& ev) { return ev["text"] == "M28S1\n"; }));
    ASSERT_TRUE(d.sim.wait_state("mode=0"));
    d.sim.command("clock release");
    // Idle, and the state machine past the head query's wait.
    http_get(d.port(), "/process/start");
    ASSERT_TRUE(d.sim.wait_state("mode=0 status_btn=4"));
    EXPECT_FALSE(d.printed("no laser header"));
}

// The job file is let go when the job has finished or stopped.
TEST(JobFaults, TheFinishedJobsFileIsClosed) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "finished");
        device d;
        ASSERT_TRUE(d.start());
        if (stop) d.sim.command("mcu delay 100");
        load_job(d.sim, gcode_of_size(30000, 41));
        d.sim.command("fsm start");
        ASSERT_TRUE(wait_packet(d.sim, 1));
        EXPECT_GE(job_file_descriptors(d.sim.pid()), 1);
        if (stop) {
            // Looked at in the five seconds between the stop and idle.
            d.sim.command("clock hold 5000");
            d.sim.command("fsm stop");
            ASSERT_TRUE(d.sim.wait_event_named("clock_held"));
        }
        Json::Value end = wait_job_end(d.sim);
        EXPECT_EQ(end["reason"].asString(), stop ? "stopped" : "finished");
        // Looked at in finish, before the 32 s that lead to idle.
        if (!stop) {
            ASSERT_TRUE(d.sim.wait_state("mode=8"));
        }
        EXPECT_EQ(job_file_descriptors(d.sim.pid()), 0);
        d.sim.command("clock release");
        ASSERT_TRUE(d.sim.wait_state("mode=0"));
    }
}

// Both UARTs take their input raw: the settings read back from the ptys,
// and bytes that a cooked line changes or eats go through the LightBurn
// relay unchanged.
TEST(JobFaults, UartInputIsRaw) {
    device d;
    ASSERT_TRUE(d.start());
    for (const char* uart : {"/dev/ttyS4", "/dev/ttyS2"}) {
        int fd = open((d.sim.root() + uart).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << uart;
        termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK), 0u)
            << uart << " c_iflag=" << std::hex << t.c_iflag;
    }
    d.sim.command("mcu bytes A5");  // the MCU is in LightBurn mode: relay
    ASSERT_TRUE(wait_until(
        [&] { return json_of(http_get(d.port(), "/process/status").body)["status"] == 5; }, 10s));
    d.sim.command("mcu bytes 0D 0A 11 13 0D B0");
    std::string relayed;
    ASSERT_TRUE(wait_until(
        [&] {
            relayed.clear();
            for (const auto& ev : events_named(d.sim, "lightburn_rx")) {
                relayed += (relayed.empty() ? "" : " ") + ev["hex"].asString();
            }
            return relayed.size() >= 17;
        },
        10s));
    EXPECT_EQ(relayed, "0D 0A 11 13 0D B0");
}

// The simulated MCU's side: a frame that arrives damaged is answered like
// a packet the MCU finds damaged, and job data that happens to read as a
// command is job data.
TEST(JobFaults, TheSimulatedMcuKeepsItsContract) {
    {
        SCOPED_TRACE("a frame damaged on the line");
        device d;
        ASSERT_TRUE(d.start());
        const std::string job = gcode_of_size(3000, 51);
        d.sim.command("mcu garble 2");
        load_job(d.sim, job);
        d.sim.command("fsm start");
        Json::Value end = wait_job_end(d.sim);
        EXPECT_EQ(end["md5"].asString(), md5_hex(job.data(), job.size()));
        EXPECT_EQ(end["crc_errors"].asUInt(), 2u);
        EXPECT_EQ(events_named(d.sim, "bad_frame").size(), 2u);
        EXPECT_EQ(d.frames("FF"), 2u);
        EXPECT_TRUE(events_named(d.sim, "protocol_error").empty());
        EXPECT_TRUE(events_named(d.sim, "unexpected_interrupt").empty());
    }
    for (const char* tail : {"M26\n\r", "$H\n", "M131\r\n", "\xA1", "\xA2", "\xFF"}) {
        SCOPED_TRACE(sim_hex(tail, strlen(tail)));
        device d;
        ASSERT_TRUE(d.start());
        const std::string job = gcode_of_size(512, 52) + tail;
        load_job(d.sim, job);
        d.sim.command("fsm start");
        Json::Value end = wait_job_end(d.sim);
        EXPECT_EQ(end["reason"].asString(), "finished");
        EXPECT_EQ(end["packets"].asUInt(), 2u);
        EXPECT_EQ(end["md5"].asString(), md5_hex(job.data(), job.size()));
    }
}
