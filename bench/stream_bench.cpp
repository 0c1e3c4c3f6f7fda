// stream_bench: a job of at least 2 MB streamed to the simulated MCU with
// its line paced at 500000 baud, twice in the same run: first by an ideal
// streamer (one thread that reads each acknowledgement and writes the next
// frame at once, nothing else) against the same simulated MCU in this
// process, then by the daemon in qrlo_sim. Prints the daemon's payload
// rate as a ratio to the line-rate limit (49,326 payload bytes/s for full
// packets: 518 frame bytes plus the 1-byte acknowledgement at 20 us per
// byte) and to the ideal streamer's rate, the daemon's turnaround
// (acknowledgement written until the next frame's first byte arrives) next
// to the ideal's, and the CPU of the daemon's threads while streaming.
// Last line: stream_bench ratio=R ratio_to_ideal=I turnaround_p50_us=A turnaround_p99_us=B cpu_pct=C
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "mcu/serial.h"
#include "sim/sim_board.h"
#include "sim/sim_commands.h"
#include "sim/sim_driver.h"
#include "sim/sim_events.h"
#include "sim/sim_mcu.h"
#include "sim/sim_http_client.h"
#include "util/fileutil.h"
#include "util/md5.h"

namespace {

// The ideal streamer: the simulated MCU runs in this process on a scratch
// board of its own; one thread writes a frame, waits for its code byte and
// writes the next at once. Returns the MCU's job_end event.
Json::Value ideal_run(const std::string& root, const std::string& job) {
    sim_mkdirs(root + "/dev");
    sim_mkdirs(root + "/sim");
    sim_mkdirs(root + "/overlay/work");
    write_file_atomic(root + "/overlay/work/recv.gcode", job);
    if (!sim_events_open(root + "/sim/events.jsonl") || !sim_mcu_start(root)) return Json::Value();
    sim_run_command_line("mcu pace on");
    sim_run_command_line("mcu quiet 100");
    int fd = uart_open((root + k_mcu_uart).c_str());
    if (fd < 0 || uart_set(fd, k_uart_baud, 8, 'n', 1, 'n') != 0) return Json::Value();
    fd_serial_mcu = fd;
    const size_t count = (job.size() + 511) / 512;
    std::thread streamer([&] {
        for (size_t i = 0; i < count;) {
            const size_t n = std::min<size_t>(512, job.size() - i * 512);
            comm_serial_entrance(reinterpret_cast<const uint8_t*>(job.data()) + i * 512,
                                 static_cast<uint32_t>(n));
            unsigned char code = 0;
            if (read(fd, &code, 1) != 1) return;
            if (code == 0xB0) ++i;
        }
    });
    streamer.join();
    sim_driver log("", root);
    Json::Value end;
    log.wait_event_named("job_end", std::chrono::seconds(60), &end);
    return end;
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 2u * 1024 * 1024;
    const std::string job = job_text(size, 7);

    scratch_dir ideal_dir("qrlo_stream_ideal");
    Json::Value ideal = ideal_run(ideal_dir.path(), job);
    if (ideal.isNull() || ideal["md5"].asString() != md5_hex(job.data(), job.size())) {
        fprintf(stderr, "the ideal streamer's job did not arrive whole\n");
        return 1;
    }

    scratch_dir dir("qrlo_stream_bench");
    sim_driver sim(QRLO_SIM_BINARY, dir.path(), 1.0);
    sim.set_stdout_file(dir.path() + "/stdout.txt");
    if (!bench_sim_ready(sim)) return 1;
    sim.command("mcu pace on");
    // The job ends soon after its last packet, so that the CPU is measured
    // over the streaming.
    sim.command("mcu quiet 100");
    write_file_atomic(dir.path() + "/overlay/work/recv.gcode", job);
    sim.command("fsm ready");

    double cpu0 = daemon_cpu_seconds(sim.pid());
    auto threads0 = daemon_cpu_by_thread(sim.pid());
    auto t0 = std::chrono::steady_clock::now();
    sim.command("fsm start");
    Json::Value end;
    if (!sim.wait_event_named("job_end", std::chrono::seconds(600), &end)) {
        fprintf(stderr, "job did not end\n");
        return 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = daemon_cpu_seconds(sim.pid()) - cpu0;
    auto threads1 = daemon_cpu_by_thread(sim.pid());

    const double limit = 512.0 / (519 * 20e-6);
    double bytes = end["bytes"].asDouble();
    double rate = bytes / end["duration_s"].asDouble();
    double ideal_rate = ideal["bytes"].asDouble() / ideal["duration_s"].asDouble();
    bool exact = end["md5"].asString() == md5_hex(job.data(), job.size());
    printf("job: %.0f bytes in %u packets, %s\n", bytes, end["packets"].asUInt(),
           exact ? "byte-exact" : "MD5 MISMATCH");
    printf("payload rate: daemon %.0f bytes/s, ideal streamer %.0f bytes/s (line-rate limit %.0f bytes/s)\n",
           rate, ideal_rate, limit);
    printf("turnaround: daemon p50 %.1f us, p99 %.1f us, max %.1f us\n", end["turnaround_p50_us"].asDouble(),
           end["turnaround_p99_us"].asDouble(), end["turnaround_max_us"].asDouble());
    printf("turnaround: ideal  p50 %.1f us, p99 %.1f us, max %.1f us\n",
           ideal["turnaround_p50_us"].asDouble(), ideal["turnaround_p99_us"].asDouble(),
           ideal["turnaround_max_us"].asDouble());
    printf("daemon CPU: %.2f s over %.1f s:", cpu, wall);
    for (const auto& [name, secs] : threads1) {
        double used = secs - threads0[name];
        if (used >= 0.005) printf(" %s %.2f s", name.c_str(), used);
    }
    printf("\n");
    printf("stream_bench ratio=%.4f ratio_to_ideal=%.4f turnaround_p50_us=%.1f turnaround_p99_us=%.1f "
           "cpu_pct=%.2f\n",
           rate / limit, rate / ideal_rate, end["turnaround_p50_us"].asDouble(),
           end["turnaround_p99_us"].asDouble(), 100.0 * cpu / wall);
    if (!exact) {
        for (auto& ev : sim.events()) {
            std::string e = ev["event"].asString();
            if (e == "packet" || e == "reply" || e == "job_start" || e == "job_end" || e == "stdin")
                printf("%s\n", ev.toStyledString().c_str());
        }
        std::string out = sim.stdout_text();
        printf("%s\n", out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    }
    sim.send("quit");
    sim.wait_exit();
    return exact ? 0 : 1;
}
