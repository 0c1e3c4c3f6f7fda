// The laser dot in a frame: decoding, the colour mask, the dark-frame
// boost, the choice among blobs and the centre's truncation; and the
// capture code against the simulated camera driver.
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sim/sim_camera.h"
#include "sim/sim_commands.h"
#include "tests/unit/test_env.h"
#include "util/md5.h"
#include "vision/camera.h"
#include "vision/dot.h"
#include "vision/v4l2_device.h"

namespace {

// A grey board (mean well above the dark threshold) with squares painted on.
cv::Mat board(int w = 200, int h = 150, uchar grey = 60) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(grey)); }

void square(cv::Mat& img, int x, int y, int side, cv::Vec3b bgr) {
    img(cv::Rect(x, y, side, side)).setTo(cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

cv::Vec3b hsv_of(cv::Vec3b bgr) {
    cv::Mat px(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), hsv;
    cv::cvtColor(px, hsv, cv::COLOR_BGR2HSV);
    return hsv.at<cv::Vec3b>(0, 0);
}

// The outer contours of the dot's mask, as the locator finds them.
std::vector<std::vector<cv::Point>> dot_contours(const cv::Mat& img) {
    cv::Mat hsv, mask;
    cv::cvtColor(img, hsv, cv::COLOR_BGR2HSV);
    cv::inRange(hsv, k_dot_hsv_lower, k_dot_hsv_upper, mask);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    return contours;
}

struct located {
    cv::Point_<double> centre;
    std::string out;
};

located locate(cv::Mat& img) {
    cv::Mat marked;
    testing::internal::CaptureStdout();
    auto c = get_redpointposition(img, marked);
    return {c, testing::internal::GetCapturedStdout()};
}

class Dot : public rooted_test {};

}  // namespace

TEST_F(Dot, TheColourRange) {
    const struct {
        const char* name;
        cv::Vec3b bgr;
        cv::Vec3b hsv;  // what the pixel is, checked first
        bool in;
    } rows[] = {
        {"hue 120, saturation 200, value 255", {255, 55, 55}, {120, 200, 255}, true},
        {"value 254", {254, 55, 55}, {120, 200, 254}, false},
        {"hue 99", {255, 195, 55}, {99, 200, 255}, false},
        {"hue 156", {215, 55, 255}, {156, 200, 255}, false},
        {"hue 100, saturation 43", {255, 241, 212}, {100, 43, 255}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(hsv_of(r.bgr), r.hsv);
        cv::Mat img = board();
        square(img, 50, 40, 9, r.bgr);
        auto got = locate(img);
        if (r.in) {
            EXPECT_EQ(got.centre, cv::Point_<double>(54, 44));
            EXPECT_NE(got.out.find("center:54.000000:44.000000\n"), std::string::npos) << got.out;
        } else {
            EXPECT_EQ(got.centre, cv::Point_<double>(0, 0));
            EXPECT_NE(got.out.find("center:0.000000:0.000000\n"), std::string::npos);
        }
    }
}

TEST_F(Dot, TheLargestBlobWinsAndTheFirstOfEqualOnes) {
    const cv::Vec3b dot(255, 55, 55);
    cv::Mat img = board();
    square(img, 10, 10, 5, dot);
    square(img, 100, 20, 9, dot);  // the largest
    square(img, 150, 100, 7, dot);
    EXPECT_EQ(locate(img).centre, cv::Point_<double>(104, 24));

    // Two of the same area: the one findContours lists first.
    cv::Mat two = board();
    square(two, 20, 20, 8, dot);
    square(two, 120, 90, 8, dot);
    auto contours = dot_contours(two);
    ASSERT_EQ(contours.size(), 2u);
    cv::Moments m = cv::moments(contours[0]);
    auto c = locate(two).centre;
    EXPECT_EQ(c, cv::Point_<double>(std::trunc(m.m10 / m.m00), std::trunc(m.m01 / m.m00)));
}

// The centre of a blob is its contour's moment centre, truncated.
TEST_F(Dot, TheCentreIsTruncated) {
    cv::Mat img = board(1000, 600);
    std::vector<cv::Point> triangle = {{800, 395}, {830, 395}, {808, 420}};
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{triangle}, cv::Scalar(255, 55, 55));
    auto contours = dot_contours(img);
    ASSERT_EQ(contours.size(), 1u);
    cv::Moments m = cv::moments(contours[0]);
    const double x = m.m10 / m.m00, y = m.m01 / m.m00;
    ASSERT_GT(x - std::floor(x), 0.1);  // a centre that is not whole
    ASSERT_GT(y - std::floor(y), 0.1);
    auto got = locate(img);
    EXPECT_EQ(got.centre, cv::Point_<double>(std::floor(x), std::floor(y)));
    char line[64];
    snprintf(line, sizeof line, "center:%f:%f\n", std::floor(x), std::floor(y));
    EXPECT_NE(got.out.find(line), std::string::npos) << got.out;
}

TEST_F(Dot, TwentyBlobsWarnNineteenDoNot) {
    for (int blobs : {19, 20}) {
        cv::Mat img = board(400, 100);
        for (int i = 0; i < blobs; ++i) square(img, 5 + i * 19, 40, 4 + (i == 7), {255, 55, 55});
        auto got = locate(img);
        EXPECT_EQ(got.out.find("too much light !") != std::string::npos, blobs == 20) << blobs;
        EXPECT_EQ(got.centre, cv::Point_<double>(5 + 7 * 19 + 2, 42));  // the one larger blob
    }
}

// A frame darker than a mean grey of 4 is tripled in place before it is
// saved; one at 4 is saved as it is.
TEST_F(Dot, TheDarkFrameBoost) {
    for (double mean : {3.9, 4.0}) {
        SCOPED_TRACE(mean);
        // Ten pixels in a row: 3.9 is nine 4s and one 3.
        cv::Mat img(1, 10, CV_8UC3, cv::Scalar::all(4));
        if (mean < 4.0) img.at<cv::Vec3b>(0, 0) = cv::Vec3b(3, 3, 3);
        cv::Mat grey;
        cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
        ASSERT_DOUBLE_EQ(cv::mean(grey)[0], mean);
        std::filesystem::create_directories(rooted("/overlay/work/www"));
        std::filesystem::remove(rooted(k_dot_debug_image));
        locate(img);
        const uchar expected = mean < 4.0 ? 12 : 4;
        EXPECT_EQ(img.at<cv::Vec3b>(0, 5), cv::Vec3b(expected, expected, expected));
        cv::Mat saved = cv::imread(rooted(k_dot_debug_image));
        ASSERT_FALSE(saved.empty());
        EXPECT_NEAR(cv::mean(saved)[0], mean < 4.0 ? 11.7 : 3.9, 1.0);
    }
}

TEST_F(Dot, DecodingPutsTheStartMarkerBack) {
    std::string jpeg = sim_camera_render(160, 120, 80, 60);
    std::vector<unsigned char> whole(jpeg.begin(), jpeg.end());
    cv::Mat a, b, none;
    EXPECT_EQ(Mat2Img::JPEGToMat(a, whole), 0);
    EXPECT_EQ(Mat2Img::JPEGToMat(b, std::vector<unsigned char>(whole.begin() + 2, whole.end())), 0);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
    EXPECT_EQ(Mat2Img::JPEGToMat(none, {}), -1);
    EXPECT_TRUE(none.empty());
    // Bytes that are no picture decode to an empty image, and no dot.
    EXPECT_EQ(Mat2Img::JPEGToMat(none, {1, 2, 3}), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(locate(none).centre, cv::Point_<double>(0, 0));
}

// The capture code against the simulated driver: a grab is the frame the
// driver delivered after the buffer was queued for it; a camera that stops
// delivering is given up after the wait and opened again by the next grab.
class Capture : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        ASSERT_TRUE(sim_camera_start(root_));
        sim_run_command_line("camera size 320 240");
        std::lock_guard<std::mutex> lk(g_camera_mtx);
        camera_close_locked();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lk(g_camera_mtx);
            camera_close_locked();
        }
        set_camera_device(nullptr);
        rooted_test::TearDown();
    }
    std::string last_grab_md5() {
        auto grabs = events_named(root_, "camera_grab");
        return grabs.empty() ? std::string() : grabs.back()["md5"].asString();
    }
};

TEST_F(Capture, GrabsAreFreshFramesAndAStalledCameraIsReopened) {
    testing::internal::CaptureStdout();
    camera_open(g_camera_fd);
    g_img_buff = camera_cfg(g_camera_fd, g_v4l2_buffer_tmp);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/dev/video0 is avaliable\n"), std::string::npos);
    ASSERT_GE(g_camera_fd.load(), 0);
    ASSERT_NE(g_img_buff, nullptr);

    bool lost = true;
    std::string first = camera_grab_frame(&lost);
    EXPECT_FALSE(lost);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(md5_hex(first.data(), first.size()), last_grab_md5());
    sim_run_command_line("camera dot 100 80");
    std::string second = camera_grab_frame(&lost);
    EXPECT_NE(second, first);
    EXPECT_EQ(md5_hex(second.data(), second.size()), last_grab_md5());

    sim_run_command_line("camera stall");
    EXPECT_EQ(camera_grab_frame(&lost), "");
    EXPECT_TRUE(lost);
    EXPECT_LT(g_camera_fd.load(), 0);
    sim_run_command_line("camera on");
    std::string again = camera_grab_frame(&lost);
    EXPECT_FALSE(lost);
    EXPECT_EQ(again, second);
    EXPECT_GE(g_camera_fd.load(), 0);

    // Gone and back: the old descriptor fails, the next grab reopens.
    sim_run_command_line("camera off");
    EXPECT_EQ(camera_grab_frame(&lost), "");
    EXPECT_LT(g_camera_fd.load(), 0);
    sim_run_command_line("camera on");
    EXPECT_EQ(camera_grab_frame(&lost), second);
}

TEST_F(Capture, NoCameraAtAll) {
    sim_run_command_line("camera off");
    testing::internal::CaptureStdout();
    std::string message;
    EXPECT_EQ(camera_detect(message), -1);
    EXPECT_EQ(message, "no camera device 0");
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t p = out.find("  disappear\n"); p != std::string::npos; p = out.find("  disappear\n", p + 1)) ++lines;
    EXPECT_EQ(lines, 10u);
    EXPECT_EQ(camera_grab_frame(), "");

    // A camera only at /dev/video1 is found there.
    put("/dev/video1", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(camera_detect(message), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/dev/video0  disappear\n/dev/video1 is avaliable\n"), std::string::npos) << out;
}
