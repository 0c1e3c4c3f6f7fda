// The camera and measurement routes through the simulated device: photos
// are the frames the camera delivered, the dot is found where it was drawn,
// a missing or stalled camera is answered and recovered from, and the
// distance measurement is answered, timed out or cancelled.
#include <gtest/gtest.h>

#include <future>
#include <opencv2/imgcodecs.hpp>

#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

using namespace std::chrono_literals;

namespace {

const std::string k_camera_missing = "{\n\t\"code\" : 3,\n\t\"message\" : \"no camera device 0\"\n}";

class Camera : public settled_device {
protected:
    void SetUp() override {
        settled_device::SetUp();
        if (HasFatalFailure()) return;
        // Frames of a modest size keep the tests quick.
        ASSERT_EQ(sim().command("camera size 1280 960"), "sim: ok camera size");
        port_ = sim().http_port();
    }
    Json::Value last_grab() {
        auto grabs = events_named(sim(), "camera_grab");
        return grabs.empty() ? Json::Value() : grabs.back();
    }
    std::vector<std::string> measure_frames() {
        std::vector<std::string> out;
        for (auto& c : mcu_commands(sim())) {
            if (c.rfind("M130", 0) == 0 || c.rfind("M131", 0) == 0) out.push_back(c);
        }
        return out;
    }
    int port_ = 0;
};

}  // namespace

TEST_F(Camera, PhotosAreTheFramesTheCameraDelivered) {
    for (const char* route : {"/camera/take_photo", "/camera/get_thinckness", "/camera/measure_material_thick"}) {
        SCOPED_TRACE(route);
        http_reply r = http_get(port_, route);
        ASSERT_EQ(r.status, 200);
        Json::Value grab = last_grab();
        ASSERT_FALSE(grab.isNull());
        EXPECT_EQ(r.body.size(), grab["bytes"].asUInt());
        EXPECT_EQ(md5_hex(r.body.data(), r.body.size()), grab["md5"].asString());
        EXPECT_EQ(grab["width"].asInt(), 1280);
        EXPECT_EQ(r.header("Content-Type"), "");
    }
}

TEST_F(Camera, TheDotIsFoundWhereTheCameraSawIt) {
    const struct {
        int x, y;
    } dots[] = {{700, 500}, {101, 873}, {1200, 40}};
    for (const auto& d : dots) {
        SCOPED_TRACE(std::to_string(d.x) + "," + std::to_string(d.y));
        sim().command("camera dot " + std::to_string(d.x) + " " + std::to_string(d.y));
        size_t mark = sim().stdout_size();
        http_reply r = http_get(port_, "/camera/get_thinckness");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(md5_hex(r.body.data(), r.body.size()), last_grab()["md5"].asString());
        ASSERT_TRUE(sim().wait_stdout("center:", 10000ms, mark));
        std::string out = sim().stdout_text().substr(mark);
        EXPECT_NE(out.find("get_picture_thinckness:450-len:" + std::to_string(r.body.size())), std::string::npos);
        double x = 0, y = 0;
        ASSERT_EQ(sscanf(out.c_str() + out.find("center:"), "center:%lf:%lf", &x, &y), 2);
        EXPECT_LE(std::abs(x - d.x), 1.0);
        EXPECT_LE(std::abs(y - d.y), 1.0);
    }
    // The analysed frame is at the status port, where the application
    // looks for it.
    http_reply debug = http_get(sim().ws_port(), "/tmp_img_src.jpeg");
    ASSERT_EQ(debug.status, 200);
    cv::Mat img = cv::imdecode(std::vector<unsigned char>(debug.body.begin(), debug.body.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(img.cols, 1280);
}

TEST_F(Camera, MissingStalledAndReturningCameras) {
    sim().command("camera off");
    for (const char* route : {"/camera/take_photo", "/camera/get_thinckness", "/camera/measure_material_thick"}) {
        EXPECT_EQ(http_get(port_, route).body, k_camera_missing) << route;
    }
    // A camera only at /dev/video1: the photo routes look for video0, the
    // pointer photo finds video1.
    ASSERT_TRUE(write_file_atomic(sim().root() + "/dev/video1", ""));
    EXPECT_EQ(http_get(port_, "/camera/take_photo").body, k_camera_missing);
    http_reply r = http_get(port_, "/camera/measure_material_thick");
    EXPECT_EQ(md5_hex(r.body.data(), r.body.size()), last_grab()["md5"].asString());
    EXPECT_GT(r.body.size(), 1000u);
    ASSERT_EQ(unlink((sim().root() + "/dev/video1").c_str()), 0);

    sim().command("camera on");
    r = http_get(port_, "/camera/take_photo");
    EXPECT_EQ(md5_hex(r.body.data(), r.body.size()), last_grab()["md5"].asString());

    // A camera that stops delivering: answered as missing after the wait,
    // and photos again once it delivers.
    sim().command("camera stall");
    EXPECT_EQ(http_get(port_, "/camera/take_photo").body, k_camera_missing);
    EXPECT_EQ(http_get(port_, "/camera/get_thinckness").body, k_camera_missing);
    sim().command("camera on");
    r = http_get(port_, "/camera/take_photo");
    ASSERT_GT(r.body.size(), 1000u);
    EXPECT_EQ(md5_hex(r.body.data(), r.body.size()), last_grab()["md5"].asString());
}

TEST_F(Camera, DistanceMeasurement) {
    // Answered: the reply's two members, as the writer formats them.
    sim().command("mcu measure 12.5 3.25");
    http_reply r = http_get(port_, "/camera/measure_distance?x=12.5&y=30");
    EXPECT_EQ(r.body, "{\n\t\"distance\" : 12.5,\n\t\"height-z\" : 3.25\n}");
    EXPECT_EQ(measure_frames(), (std::vector<std::string>{"M130X12.5Y30\n"}));
    ASSERT_TRUE(sim().wait_state("mode=0"));

    // A float as the writer gives it.
    sim().command("mcu measure 12.3 0");
    r = http_get(port_, "/camera/measure_distance?x=1&y=2");
    EXPECT_EQ(json_of(r.body)["distance"].asDouble(), static_cast<double>(12.3f));
    EXPECT_NE(r.body.find("12.300000190734863"), std::string::npos) << r.body;

    // An error reply: both members 0.
    sim().command("mcu measure error 3");
    r = http_get(port_, "/camera/measure_distance");
    EXPECT_EQ(r.body, "{\n\t\"distance\" : 0.0,\n\t\"height-z\" : 0.0\n}");
    EXPECT_EQ(measure_frames().back(), "M130XY\n");

    // No reply: after 600 waits of 100 ms (scaled), "M131" ends it on the
    // MCU, and the reply carries what the last reply left.
    sim().command("mcu measure none");
    size_t mark = sim().stdout_size();
    r = http_get(port_, "/camera/measure_distance?x=5&y=5");
    EXPECT_EQ(r.body, "{\n\t\"distance\" : 0.0,\n\t\"height-z\" : 0.0\n}");
    EXPECT_TRUE(sim().wait_stdout("sleep 600 100ms", 1000ms, mark));
    EXPECT_EQ(measure_frames().back(), "M131\n");
    ASSERT_TRUE(sim().wait_state("mode=0"));

    // Longer than the command's room: refused, nothing sent.
    const size_t sent = measure_frames().size();
    r = http_get(port_, "/camera/measure_distance?x=123456789&y=12345678");
    EXPECT_EQ(r.body, "{\n\t\"code\" : 1,\n\t\"result\" : \"fail\"\n}");
    EXPECT_EQ(measure_frames().size(), sent);
    r = http_get(port_, "/camera/measure_distance?x=a=1&x=2");
    EXPECT_EQ(json_of(r.body)["code"].asInt(), 1);
    EXPECT_EQ(measure_frames().size(), sent);
    EXPECT_NE(sim().command("state").find("mode=0"), std::string::npos);
}

// A stop during the wait cancels the measurement: the reply comes at once,
// the MCU is told to end it, and the device goes through stopping to idle.
TEST_F(Camera, AStopCancelsTheMeasurement) {
    sim().command("mcu measure none");
    size_t mark = sim().stdout_size();
    auto pending = std::async(std::launch::async,
                              [&] { return http_get(port_, "/camera/measure_distance?x=1&y=1").body; });
    ASSERT_TRUE(sim().wait_stdout("sleep 3 100ms", 10000ms, mark));
    ASSERT_TRUE(sim().wait_state("mode=10"));
    EXPECT_EQ(json_of(http_get(port_, "/process/control?action=2").body)["code"].asInt(), 0);
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "{\n\t\"distance\" : 0.0,\n\t\"height-z\" : 0.0\n}");
    std::string out = sim().stdout_text().substr(mark);
    EXPECT_EQ(out.find("sleep 600 100ms"), std::string::npos);
    EXPECT_NE(out.find("g_status_focus:4"), std::string::npos);
    auto frames = measure_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "M131\r\n");
    EXPECT_TRUE(sim().wait_state("mode=0"));
}

TEST_F(Camera, InverseDistanceStoreAndCalibrationQuery) {
    auto stored = [&] { return json_of(board_file("/etc/qrlo/inverse_distance.json")); };
    EXPECT_EQ(http_get(port_, "/camera/get_calibration").body, "{\n\t\"code\" : 0,\n\t\"result\" : \"ok\"\n}");

    Json::Value r = json_of(http_get(port_, "/device/set_inverse_dis?inverse_type=1&kvalue=0.98&bvalue=-1.5").body);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(stored()["1"]["inverse_dis"].asString(), "M44K0.98B-1.5");
    EXPECT_EQ(stored()["flag"].asInt(), 1);

    r = json_of(http_get(port_, "/device/set_inverse_dis?inverse_type=0&bvalue=7").body);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(stored()["0"]["inverse_dis"].asString(), "M101X7");
    EXPECT_EQ(stored()["flag"].asInt(), 0);

    const Json::Value before = stored();
    r = json_of(http_get(port_, "/device/set_inverse_dis?inverse_type=2&kvalue=5&bvalue=5").body);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(stored(), before);
    r = json_of(http_get(port_, "/device/set_inverse_dis?kvalue=1").body);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["result"].asString(), "ok");
    EXPECT_EQ(stored(), before);
}
