// dot_bench: the laser-dot locating of a full camera frame (4656x3496
// JPEG: decode, locate, save the analysed image) as the daemon does it,
// against the bare OpenCV sequence (imdecode, cvtColor, inRange,
// morphologyEx twice, findContours, imwrite) on the same frame in the same
// process; then the "/camera/take_photo" round trip through the simulator
// at full size. Medians of several runs.
// Last line: dot_bench ratio=R locate_ms=M photo_p50_ms=P
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/bench_util.h"
#include "sim/sim_board.h"
#include "sim/sim_camera.h"
#include "sim/sim_driver.h"
#include "sim/sim_http_client.h"
#include "util/board.h"
#include "vision/dot.h"

namespace {

double median_ms(int runs, const std::function<void()>& fn) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 7;
    scratch_dir dir("qrlo_dot_bench");
    sim_build_board(dir.path());
    sim_mkdirs(dir.path() + "/overlay/work/www");
    set_board_root(dir.path());

    const int dot_x = 2300, dot_y = 1700;
    const std::string jpeg = sim_camera_render(4656, 3496, dot_x, dot_y);
    const std::vector<unsigned char> bytes(jpeg.begin(), jpeg.end());
    printf("frame: 4656x3496, %zu JPEG bytes, dot drawn at (%d, %d)\n", jpeg.size(), dot_x, dot_y);

    // The locator's progress lines would swamp the figures.
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);

    cv::Point_<double> found;
    double daemon_ms = median_ms(runs, [&] {
        cv::Mat image, marked;
        Mat2Img::JPEGToMat(image, bytes);
        found = get_redpointposition(image, marked);
    });
    const std::string bare_out = dir.path() + "/overlay/work/www/bare.jpeg";
    double bare_ms = median_ms(runs, [&] {
        cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        cv::Mat hsv, mask;
        cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
        cv::inRange(hsv, k_dot_hsv_lower, k_dot_hsv_upper, mask);
        const cv::Mat kernel = cv::Mat::ones(1, 1, CV_8U);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        cv::imwrite(bare_out, image);
    });
    fflush(stdout);
    dup2(saved, 1);
    close(devnull);
    close(saved);
    set_board_root("");
    printf("locate: daemon %.1f ms, bare OpenCV sequence %.1f ms; dot found at (%.0f, %.0f)\n", daemon_ms,
           bare_ms, found.x, found.y);

    scratch_dir sim_dir("qrlo_dot_bench_sim");
    sim_driver sim(QRLO_SIM_BINARY, sim_dir.path(), 1.0);
    sim.set_stdout_file(sim_dir.path() + "/stdout.txt");
    if (!bench_sim_ready(sim)) return 1;
    http_client client(sim.http_port());
    size_t photo_bytes = 0;
    client.request("GET", "/camera/take_photo");  // the first frame is rendered on demand
    double photo_ms = median_ms(std::max(runs, 11), [&] {
        http_reply r = client.request("GET", "/camera/take_photo");
        photo_bytes = r.body.size();
    });
    printf("photo: %zu bytes, round trip p50 %.1f ms\n", photo_bytes, photo_ms);
    sim.send("quit");
    sim.wait_exit();
    printf("dot_bench ratio=%.3f locate_ms=%.1f photo_p50_ms=%.1f\n", daemon_ms / bare_ms, daemon_ms, photo_ms);
    return found.x > 0 ? 0 : 1;
}
