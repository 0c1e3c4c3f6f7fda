// ota_bench: the update package check over a package of twelve 5 MiB
// libraries (in its application archive) and two 2 MiB images (the whole
// archive inflated and every header read) against "tar -tzf" listing the
// same file; then an MCU firmware transfer of a 128 KiB image through the
// simulator at full time with the line paced at 500000 baud, against the
// line's own limit for the same bytes.
// Last line: ota_bench check_mib_s=C tar_list_mib_s=T transfer_s=S line_ratio=R
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"
#include "tests/tar_writer.h"
#include "update/package.h"
#include "util/fileutil.h"
#include "util/md5.h"
#include "util/runner.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Firmware-like bytes: partly repetitive, as machine code is.
std::string firmware(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(i % 7 == 0 ? seed >> 16 : (i >> 4) & 0xFF);
    }
    return s;
}

}  // namespace

int main() {
    scratch_dir dir("qrlo_ota_bench");
    // A package as an update carries it: the application archive and both
    // images.
    constexpr size_t k_mib = 1 << 20;
    tar_writer app;
    for (int i = 0; i < 12; ++i) app.file("app/usr/lib/lib" + std::to_string(i) + ".so", firmware(5 * k_mib, i));
    tar_writer pkg;
    pkg.dir("update/").file("update/app.tar.gz", app.gz()).file("update/mcu1.bin", firmware(2 * k_mib, 77));
    pkg.file("update/mcu2.bin", firmware(2 * k_mib, 78));
    const std::string tar = pkg.tar();
    const std::string path = dir.path() + "/update.tar.gz";
    write_file_atomic(path, tar_writer::gzip(tar), 0644, false);
    const double mib = static_cast<double>(tar.size()) / k_mib;

    std::string reason;
    auto t0 = clock_type::now();
    bool ok = package_members_safe(path, "update", reason);
    const double check_s = seconds_since(t0);
    t0 = clock_type::now();
    command_result listed = run_argv({"tar", "-tzf", path}, 0);
    const double tar_s = seconds_since(t0);
    printf("package %.1f MiB: check %s in %.3f s (%.1f MiB/s); tar -tzf %s in %.3f s (%.1f MiB/s)\n", mib,
           ok ? "accepted" : reason.c_str(), check_s, mib / check_s, listed.status == 0 ? "listed" : "failed", tar_s,
           mib / tar_s);

    // The transfer: each 521-byte data packet waits for the MCU's "OK".
    sim_driver sim(QRLO_SIM_BINARY, dir.path() + "/board", 1.0);
    if (!bench_sim_ready(sim)) return 1;
    sim.command("mcu pace on");
    const std::string image = firmware(128 * 1024, 5);
    http_post(sim.http_port(), "/ota/upload?upgrade_type=2&md5=" + md5_hex(image.data(), image.size()), image);
    t0 = clock_type::now();
    http_get(sim.http_port(), "/ota/start");
    Json::Value ev;
    const bool done = sim.wait_event_named("ota_image", std::chrono::seconds(120), &ev);
    const double transfer_s = seconds_since(t0);
    // What the line itself needs for the packets and the MCU's replies
    // (10 bits per byte at 500000 baud), and the 300 ms before the end tag.
    const size_t packets = (image.size() + 511) / 512;
    const double line_s = static_cast<double>(packets * (521 + 3) + 41 + 5) * 10 / 500000 + 0.3;
    printf("transfer of %zu bytes: %s in %.3f s (%.1f KiB/s); the line's limit %.3f s\n", image.size(),
           done && ev["accepted"].asBool() ? "accepted" : "NOT accepted", transfer_s,
           static_cast<double>(image.size()) / 1024 / transfer_s, line_s);
    printf("ota_bench check_mib_s=%.1f tar_list_mib_s=%.1f transfer_s=%.3f line_ratio=%.2f\n", mib / check_s,
           mib / tar_s, transfer_s, transfer_s / line_s);
    return ok && done ? 0 : 1;
}
