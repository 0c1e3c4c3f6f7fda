// soak_bench: the job road under every fault at once, through qrlo_sim at a
// small time scale. A job of 10,000 packets (5 MB) streams while the MCU
// refuses 1 % of the packets and reports 1 % as damaged, and the job is
// paused and resumed every 300 to 700 packets by the button, the
// application and the lid in turn; late in the job it is stopped, a new
// job is uploaded at once, and that second job runs in full under the
// same faults. The MCU checks every packet it accepts against the job
// file: none may be lost, duplicated or damaged, and the MD5 of what it
// received must equal that of the file (the stopped job's: of the part of
// the file it received).
// Last line: soak_bench packets=N refused=R crc=C pauses=P lost=0 duplicated=0 exact=1
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"
#include "util/md5.h"

namespace {

using namespace std::chrono_literals;

// Reads the simulator's event log as it grows.
class event_tail {
public:
    explicit event_tail(std::string path) : path_(std::move(path)) {}
    // Calls fn for every event added since the last call.
    template <class Fn>
    void poll(Fn&& fn) {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t pos = 0;
        for (;;) {
            size_t nl = chunk.find('\n', pos);
            if (nl == std::string::npos) break;
            Json::Value v;
            std::string errs;
            if (reader_->parse(chunk.data() + pos, chunk.data() + nl, &v, &errs)) fn(v);
            pos = nl + 1;
        }
        offset_ += pos;
    }

private:
    std::string path_;
    size_t offset_ = 0;
    std::unique_ptr<Json::CharReader> reader_{Json::CharReaderBuilder().newCharReader()};
};

int http_code(const http_reply& r) {
    Json::Value v;
    Json::Reader().parse(r.body, v);
    return r.status == 200 ? v["code"].asInt() : -100;
}

struct soak {
    sim_driver& sim;
    event_tail events;
    std::mt19937 rng{20261215};
    // What the simulated MCU reported.
    uint64_t accepted = 0;  // accepted packets of the running job
    std::vector<Json::Value> ends;
    int pauses = 0;
    int by_method[3] = {0, 0, 0};
    bool failed = false;

    soak(sim_driver& s) : sim(s), events(s.root() + "/sim/events.jsonl") {}

    void poll() {
        events.poll([&](const Json::Value& ev) {
            const std::string name = ev["event"].asString();
            if (name == "job_start") accepted = 0;
            if (name == "packet" && ev["reply"] == "B0") ++accepted;
            if (name == "job_end") ends.push_back(ev);
            if (name == "protocol_error") {
                fprintf(stderr, "protocol error: %s\n", ev["reason"].asString().c_str());
                failed = true;
            }
        });
    }
    bool wait_for(const std::function<bool()>& cond, std::chrono::seconds timeout, const char* what) {
        if (wait_until([&] {
                poll();
                return cond();
            },
                       timeout)) {
            return true;
        }
        fprintf(stderr, "soak: gave up waiting for %s (%s)\n", what, sim.command("state").c_str());
        failed = true;
        return false;
    }
    bool wait_state(const std::string& needle, const char* what) {
        if (sim.wait_state(needle, 60s)) return true;
        fprintf(stderr, "soak: gave up waiting for %s (%s)\n", what, sim.command("state").c_str());
        failed = true;
        return false;
    }
    int upload(const std::string& job) {
        const std::string md5 = md5_hex(job.data(), job.size());
        return http_code(http_post(sim.http_port(), "/process/upload?md5=" + md5, job));
    }
    void control(int action) {
        http_code(http_get(sim.http_port(), "/process/control?action=" + std::to_string(action)));
    }

    // One pause and resume, by the button, the application or the lid.
    void pause_and_resume() {
        const int method = pauses % 3;
        if (method == 0) {
            sim.command("press 200");
        } else if (method == 1) {
            control(0);
        } else {
            sim.command("lid open");
        }
        if (!wait_state("mode=6", "the pause")) return;
        ++pauses;
        ++by_method[method];
        if (method == 2) {
            sim.command("lid close");
            if (!wait_state("door=1", "the lid closed")) return;
        }
        // Resumed by the button or the application, alternately.
        if (pauses % 2) {
            sim.command("press 200");
        } else {
            control(3);
        }
        wait_for([&] { return sim.command("state").find("mode=6") == std::string::npos; }, 60s,
                 "the resume");
    }

    // Runs the job that has been started until it ends, or until `stop_at`
    // packets were accepted; pauses on the way.
    void drive(uint64_t total, uint64_t stop_at, size_t end_count) {
        std::uniform_int_distribution<uint64_t> gap(300, 700);
        uint64_t next_pause = gap(rng);
        while (!failed && ends.size() < end_count) {
            poll();
            if (accepted >= stop_at) return;
            if (accepted >= next_pause && accepted + 50 < total) {
                pause_and_resume();
                next_pause = accepted + gap(rng);
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t packets = argc > 1 ? static_cast<uint64_t>(atoll(argv[1])) : 10000;
    const double scale = argc > 2 ? atof(argv[2]) : 0.01;
    scratch_dir dir("qrlo_soak_bench");
    sim_driver sim(QRLO_SIM_BINARY, dir.path(), scale);
    sim.set_stdout_file(dir.path() + "/stdout.txt");
    if (!bench_sim_ready(sim, 60s)) return 1;

    sim.command("mcu seed 7");
    sim.command("mcu refuse-rate 1");
    sim.command("mcu crc-rate 1");

    const std::string job1 = job_text(packets * 512, 1);
    const std::string job2 = job_text(packets * 512, 2);
    soak s(sim);
    const auto t0 = std::chrono::steady_clock::now();

    // The first job, stopped late.
    if (s.upload(job1) != 0 || !s.wait_state("mode=2", "the first job ready")) return 1;
    sim.command("press 200");
    std::uniform_int_distribution<uint64_t> late(packets * 8 / 10, packets * 95 / 100);
    const uint64_t stop_at = late(s.rng);
    s.drive(packets, stop_at, 1);
    if (s.failed) return 1;
    // The stop, and at once the next job.
    s.control(2);
    int code = s.upload(job2);
    if (code == 2) {
        // Busy: a refusal of the packet in flight came after the stop and
        // shows the job as not ended yet. Again once the device is idle.
        if (!s.wait_state("mode=0", "idle after the stop")) return 1;
        code = s.upload(job2);
    }
    if (code != 0) {
        fprintf(stderr, "soak: the upload after the stop answered %d\n", code);
        return 1;
    }
    if (!s.wait_for([&] { return s.ends.size() >= 1; }, 120s, "the end of the first job")) return 1;
    if (!s.wait_state("mode=2", "the second job ready")) return 1;

    // The second job, in full.
    sim.command("press 200");
    s.drive(packets, UINT64_MAX, 2);
    s.wait_for([&] { return s.ends.size() >= 2; }, 600s, "the end of the second job");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s.ends.size() < 2) return 1;

    const Json::Value& e1 = s.ends[0];
    const Json::Value& e2 = s.ends[1];
    const uint64_t b1 = e1["bytes"].asUInt64();
    const bool exact1 = e1["reason"] == "stopped" && b1 % 512 == 0 && b1 <= job1.size() &&
                        e1["md5"].asString() == md5_hex(job1.data(), b1);
    const bool exact2 = e2["reason"] == "finished" && e2["bytes"].asUInt64() == job2.size() &&
                        e2["md5"].asString() == md5_hex(job2.data(), job2.size());
    uint64_t total = 0, refused = 0, crc = 0, lost = 0, duplicated = 0, damaged = 0;
    for (const auto& e : s.ends) {
        total += e["packets"].asUInt64();
        refused += e["refused"].asUInt64();
        crc += e["crc_errors"].asUInt64();
        lost += e["lost"].asUInt64();
        duplicated += e["duplicated"].asUInt64();
        damaged += e["damaged"].asUInt64();
    }
    const bool exact = exact1 && exact2 && damaged == 0 && !s.failed;
    printf("job 1: %llu of %llu packets, stop asked for after %llu, %s\n",
           static_cast<unsigned long long>(e1["packets"].asUInt64()),
           static_cast<unsigned long long>(packets), static_cast<unsigned long long>(stop_at),
           exact1 ? "byte-exact" : "NOT EXACT");
    printf("job 2: %llu of %llu packets, %s, %s\n", static_cast<unsigned long long>(e2["packets"].asUInt64()),
           static_cast<unsigned long long>(packets), e2["reason"].asString().c_str(),
           exact2 ? "byte-exact" : "NOT EXACT");
    printf("pauses: %d (button %d, application %d, lid %d); %.1f s at time scale %g\n", s.pauses,
           s.by_method[0], s.by_method[1], s.by_method[2], secs, scale);
    printf("soak_bench packets=%llu refused=%llu crc=%llu pauses=%d lost=%llu duplicated=%llu exact=%d\n",
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(refused),
           static_cast<unsigned long long>(crc), s.pauses, static_cast<unsigned long long>(lost),
           static_cast<unsigned long long>(duplicated), exact ? 1 : 0);
    sim.send("quit");
    sim.wait_exit();
    return exact && lost == 0 && duplicated == 0 ? 0 : 1;
}
