// The camera and measurement routes: photos of the work area (plain, with
// the dot located, with the pointer on), the MCU's distance measurement,
// the calibration query and the inverse-distance calibration store.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/camera_endpoints.h"
#include "api/routes.h"
#include "board/led.h"
#include "config/cfg_parse.h"
#include "core/fsm.h"
#include "core/state.h"
#include "mcu/serial.h"
#include "util/board.h"
#include "util/clock.h"
#include "vision/camera.h"
#include "vision/dot.h"

namespace {
// The dot that "/camera/get_thinckness" located last, for "/camera/dot".
struct located_dot {
    bool found = false;
    double x = 0, y = 0;
    int width = 0, height = 0;
};
std::mutex g_last_dot_mtx;
located_dot g_last_dot;
}  // namespace

namespace {

// The measure command is built in a buffer of this size: x and y together
// take at most 16 characters.
constexpr size_t k_measure_buffer = 24;
constexpr size_t k_measure_xy_max = k_measure_buffer - 8;

std::string camera_missing() {
    perror("/dev/video0  disappear\n");
    Json::Value reply(Json::objectValue);
    reply["code"] = 3;
    reply["message"] = "no camera device 0";
    return json_write(reply);
}

bool video0_exists() {
    struct stat st;
    return stat(board_path("/dev/video0").c_str(), &st) == 0;
}

// A frame, or the camera-missing reply when the camera stopped delivering
// (it is opened again by the next request).
bool grab(std::string& body) {
    bool lost = false;
    body = camera_grab_frame(&lost);
    if (lost) body = camera_missing();
    return !lost;
}

}  // namespace

int calibrate_pose_auto(std::map<std::string, std::string> params) {
    const std::string& x = params["x"];
    const std::string& y = params["y"];
    printf("x[%d]:%s,y[%d]:%s\n", static_cast<int>(x.size()), x.c_str(), static_cast<int>(y.size()), y.c_str());
    char buf[k_measure_buffer];
    memset(buf, 0, sizeof buf);
    snprintf(buf, sizeof buf, "%s%sY%s\n", "M130X", x.c_str(), y.c_str());
    const size_t n = strlen(buf);
    printf("measure:buf[%u]%s", static_cast<unsigned>(n), buf);
    return comm_serial_entrance(reinterpret_cast<const uint8_t*>(buf), static_cast<uint32_t>(n));
}

void timer_with_flag(int count, int flag) {
    int i = 0;
    while (i < count && g_status_focus.load() < flag) {
        sleep_ms(100);
        ++i;
        printf("sleep %d 100ms\n ", i);
    }
    led_fill_switch(1, 1);
    if (i == count) cmd_calibrate_camera();
    printf("g_status_focus:%d sleep %d 100ms\n ", g_status_focus.load(), i);
}

std::string get_picture(protocol::HttpRequest*) {
    if (!video0_exists()) return camera_missing();
    std::string body;
    grab(body);
    return body;
}

std::string get_picture_thinckness(protocol::HttpRequest*) {
    if (!video0_exists()) return camera_missing();
    std::string frame;
    if (!grab(frame)) return frame;
    printf("%s:%d-len:%d\n", "get_picture_thinckness", 450, static_cast<int>(frame.size()));
    cv::Mat image, marked;
    Mat2Img::JPEGToMat(image, std::vector<unsigned char>(frame.begin(), frame.end()));
    const cv::Point_<double> dot = get_redpointposition(image, marked);
    {
        std::lock_guard<std::mutex> lk(g_last_dot_mtx);
        g_last_dot = {dot.x != 0 || dot.y != 0, dot.x, dot.y, image.cols, image.rows};
    }
    return frame;
}

std::string get_camera_dot(protocol::HttpRequest*) {
    located_dot d;
    {
        std::lock_guard<std::mutex> lk(g_last_dot_mtx);
        d = g_last_dot;
    }
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["result"] = "ok";
    reply["found"] = d.found;
    reply["x"] = static_cast<int>(d.x);
    reply["y"] = static_cast<int>(d.y);
    reply["width"] = d.width;
    reply["height"] = d.height;
    return json_write(reply);
}

std::string calibrate_auto(protocol::HttpRequest*) {
    led_fill_switch(0, 1);
    led_laser_switch(1, 2);
    std::string message;
    if (camera_detect(message) < 0) return camera_missing();
    std::string frame;
    grab(frame);
    sleep_s(5);
    led_laser_switch(0, 2);
    led_fill_switch(1, 1);
    return frame;
}

std::string get_measure_distance(protocol::HttpRequest* req) {
    // A request that cannot be measured changes nothing and sends nothing.
    std::map<std::string, std::string> params;
    if (!request_query(req, params)) return envelope(1, "fail");
    if (params["x"].size() + params["y"].size() > k_measure_xy_max) {
        printf("%s: x and y longer than %zu characters\n", __func__, k_measure_xy_max);
        return envelope(1, "fail");
    }
    led_fill_switch(0, 1);
    g_status_focus = 1;
    const mode_ticket ticket = control_change_status_ticketed(MOTOR_CTRL_AUTO_FOCUS);
    calibrate_pose_auto(params);
    timer_with_flag(600, 2);
    Json::Value reply(Json::objectValue);
    reply["distance"] = static_cast<double>(focus_distance.load());
    reply["height-z"] = static_cast<double>(focus_height_z.load());
    // Back to idle, unless the mode changed meanwhile (a stop already went
    // through stopping to idle, or a job was uploaded and is ready).
    control_change_status_if(ticket, MOTOR_CTRL_IDLE);
    return json_write(reply);
}

std::string get_calibration_cfg(protocol::HttpRequest*) { return envelope(0, "ok"); }

std::string set_inverse_dis(protocol::HttpRequest* req) {
    std::map<std::string, std::string> params;
    if (!request_query(req, params)) return envelope(1, "fail");
    const std::string& type_text = params["inverse_type"];
    if (type_text.empty()) {
        printf("unknown inverse control\n");
        return envelope(1, "ok");
    }
    const int type = atoi(type_text.c_str());
    const std::string& k = params["kvalue"];
    const std::string& b = params["bvalue"];
    cfg_parse cfg;
    if (type == 0) {
        cfg.set_inverse_distance(0, "0", b);
    } else if (type == 1) {
        printf("k:%s,b:%s\n", k.c_str(), b.c_str());
        printf("k:%Lf,b:%Lf\n", strtold(k.c_str(), nullptr), strtold(b.c_str(), nullptr));
        cfg.set_inverse_distance(1, k, b);
    }
    return envelope(0, "ok");
}
