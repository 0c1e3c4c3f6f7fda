// Device identity and housekeeping routes: information, heartbeat, name and
// type, the per-device files the application keeps on the device, restart,
// the light test, the raw MCU command, the error status and the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/routes.h"
#include "board/led.h"
#include "config/cfg_parse.h"
#include "core/fsm.h"
#include "core/startup.h"
#include "mcu/serial.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {

// Device paths of the stored files; each one is passed through board_path before it is opened.
constexpr const char* k_camera_json = "/etc/qrlo/camera.json";
constexpr const char* k_camera_factory_json = "/etc/qrlo/camera_factory.json";
constexpr const char* k_material_json = "/etc/qrlo/materialinfo.json";
constexpr const char* k_wlan0_mac_json = "/etc/qrlo/wlan0_mac.json";

// Only changes what digest_upload does around store_body: flush_and_sync also calls sync() once
// the file is stored, and pause_then_flush waits 500 µs under the lock before storing.
enum class after_write { flush, flush_and_sync, pause_then_flush };

// A digest-verified upload of one of the stored files: replaced atomically
// under the configuration lock; a mismatching file stays stored.
std::string digest_upload(protocol::HttpRequest* req, const char* device_path, after_write how) {
    // The configuration-file lock is held for the store and the reply, so a download that takes
    // the same lock waits until the file has been replaced.
    std::lock_guard<std::mutex> lk(g_cfg_file_mtx);
    if (how == after_write::pause_then_flush) sleep_us(500);
    std::string md5;
    // A store that fails answers code 3 "fail" with no digest at all.
    if (!store_body(req, board_path(device_path), true, md5)) return envelope(3, "fail");
    if (how == after_write::flush_and_sync) sync();
    Json::Value reply(Json::objectValue);
    reply["cal_md5"] = md5;
    // Code 0 when the MD5 of the stored file equals expected_digest of the raw target, otherwise
    // 1; cal_md5 always carries the computed digest.
    reply["code"] = md5 == expected_digest(req->target()) ? 0 : 1;
    reply["result"] = "ok";
    return json_write(reply);
}

// The whole stored file as the body, or the route's message when it is
// missing or cannot be read. Large files are returned whole, never cut.
std::string download(const char* device_path, const char* missing, bool cfg_lock) {
    // The lock is deferred so it is taken only when cfg_lock is true; get_logfile reads its file
    // without it.
    std::unique_lock<std::mutex> lk(g_cfg_file_mtx, std::defer_lock);
    if (cfg_lock) lk.lock();
    const std::string path = board_path(device_path);
    if (!file_exists(path)) return missing;
    // The size is only logged; the body read below is returned whatever it says.
    uint32_t size = get_file_size(path);
    std::string body;
    // A read failure gets the same reply as a missing file.
    if (!read_whole_file(path, body)) return missing;
    printf("ret:%u,filesize:%u\n", static_cast<unsigned>(body.size()), size);
    printf("%zu\n", body.size());
    return body;
}

// Stores one string member of the JSON body through store_verinfo; a body that does not parse, a
// member json_string does not yield, an empty value or a failed store all answer code 1 "fail".
std::string set_version_member(protocol::HttpRequest* req, const char* member) {
    Json::Value root;
    std::string value;
    if (read_json_body(req, root) && json_string(root, member, value)) {
        printf("device:%s\n", value.c_str());
    } else {
        // Cleared so the empty check below refuses the request whatever a failed lookup left in
        // value.
        value.clear();
    }
    if (value.empty() || !cfg_parse().store_verinfo(member, value)) return envelope(1, "fail");
    return envelope(0, "ok");
}

}  // namespace

// A fresh cfg_parse supplies the basic information, which is logged and returned as JSON text.
std::string get_device_info(protocol::HttpRequest*) {
    std::string text = json_write(cfg_parse().get_basic_info());
    printf("%s\n", text.c_str());
    return text;
}

std::string get_device_heartbeat(protocol::HttpRequest*) { return envelope(0, "ok"); }

std::string setdevicename(protocol::HttpRequest* req) { return set_version_member(req, "name"); }

std::string setdevicetype(protocol::HttpRequest* req) { return set_version_member(req, "dev_type"); }

std::string setwlan0_mac(protocol::HttpRequest* req) {
    return digest_upload(req, k_wlan0_mac_json, after_write::pause_then_flush);
}
std::string upload_cfg_camera_factory(protocol::HttpRequest* req) {
    return digest_upload(req, k_camera_factory_json, after_write::flush);
}
std::string upload_cfg_camera(protocol::HttpRequest* req) {
    return digest_upload(req, k_camera_json, after_write::flush);
}
std::string upload_cfg_material(protocol::HttpRequest* req) {
    return digest_upload(req, k_material_json, after_write::flush_and_sync);
}
std::string upload_factory_sn(protocol::HttpRequest* req) {
    return digest_upload(req, k_sn_json, after_write::flush);
}

std::string download_cfg_camera_factory(protocol::HttpRequest*) {
    return download(k_camera_factory_json, "no camera factory cfg", true);
}
std::string download_cfg_camera(protocol::HttpRequest*) {
    return download(k_camera_json, "no camera cfg", true);
}
std::string download_cfg_material(protocol::HttpRequest*) {
    return download(k_material_json, "no material cfg", true);
}
// The log file is read without the configuration lock.
std::string get_logfile(protocol::HttpRequest*) { return download(k_log_file, "no logfil cfg", false); }

std::string sys_restart(protocol::HttpRequest*) {
    // The reply is built only after send_shell_cmd returns.
    send_shell_cmd("reboot -f");
    Json::Value reply(Json::objectValue);
    reply["result"] = "ok";
    return json_write(reply);
}

std::string set_led(protocol::HttpRequest* req) {
    printf("set_led%d\n", 1407);
    Json::Value root;
    int led = 0, status = 0;
    // A body that does not parse, or lacks an integer led or status, answers code 1 "parsed fail".
    if (!read_json_body(req, root) || !json_int(root, "led", led) || !json_int(root, "status", status)) {
        return envelope(1, "parsed fail");
    }
    // Only led of at least 1 and status of at least 0 change anything; led 0 with status 1, for
    // example, falls through to a JSON null reply.
    if (led >= 1 && status >= 0) {
        std::string reply = envelope(0, "ok");
        set_led_status(led, status);
        led_status_update(static_cast<uint32_t>(led));
        return reply;
    }
    return json_write(Json::Value());
}

std::string control_mcu_direct(protocol::HttpRequest* req) {
    Json::Value refused(Json::objectValue);
    refused["code"] = 1;
    refused["result"] = -1;
    // While the motor control is working the command is refused with code 1 and result -1, and the
    // response buffer is left as it was.
    if (get_cur_status() == MOTOR_CTRL_WORKING) return json_write(refused);
    {
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        // The buffer is cleared before sending so that the data field holds nothing from an
        // earlier command.
        memset(g_buff_cmd_mcu, 0, sizeof g_buff_cmd_mcu);
    }
    std::string_view body = req->body();
    // One frame carries at most 512 payload bytes.
    if (body.empty() || body.size() > k_max_payload) return json_write(refused);
    int n = comm_serial_entrance(reinterpret_cast<const uint8_t*>(body.data()),
                                 static_cast<uint32_t>(body.size()));
    // A fixed 150 ms wait; whatever has reached the buffer by then is the reply, and anything
    // later is not included.
    sleep_ms(150);
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    {
        std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
        // strnlen bounds the length by the buffer size, so a buffer with no NUL still yields at
        // most sizeof bytes.
        reply["data"] = std::string(g_buff_cmd_mcu, strnlen(g_buff_cmd_mcu, sizeof g_buff_cmd_mcu));
    }
    // result is the value comm_serial_entrance returned.
    reply["result"] = n;
    return json_write(reply);
}

std::string get_error_status(protocol::HttpRequest*) {
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["result"] = "ok";
    reply["status"] = g_error_status.load();
    return json_write(reply);
}
