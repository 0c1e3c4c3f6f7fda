/*
 * Maps request paths to handlers and runs them with shared helpers. process walks api_route_table,
 * and for every row whose path is a prefix of the target it logs the client, adds the CORS headers
 * and appends the handler's reply to the body. run_handler turns any exception into the route's
 * failure reply. Handlers use the query, JSON and digest helpers to read requests, and store_body
 * to place an uploaded body at its file. route_spool_dir names the directories for the bodies of
 * the upload routes.
 */
#include "api/routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "util/fileutil.h"
#include "util/md5.h"

// Matching is by prefix and does not stop at the first row, so each row whose path begins the
// target runs in table order and the replies are joined into one body.
const st_api_route api_route_table[k_route_count] = {
    {"/device/info", get_device_info},
    {"/device/heartbeat", get_device_heartbeat},
    {"/device/set_config", setdevicename},
    {"/device/set_device_type", setdevicetype},
    {"/device/set_wlan0_mac", setwlan0_mac},
    {"/device/camera/factory_upload", upload_cfg_camera_factory},
    {"/device/camera/factory_download", download_cfg_camera_factory},
    {"/device/camera/upload", upload_cfg_camera},
    {"/device/camera/download", download_cfg_camera},
    {"/device/material/upload", upload_cfg_material},
    {"/device/material/download", download_cfg_material},
    {"/device/set_factory_sn", upload_factory_sn},
    {"/device/sys_restart", sys_restart},
    {"/device/set_inverse_dis", set_inverse_dis},
    {"/camera/take_photo", get_picture},
    {"/camera/get_thinckness", get_picture_thinckness},
    {"/camera/measure_distance", get_measure_distance},
    {"/camera/get_calibration", get_calibration_cfg},
    {"/camera/measure_material_thick", calibrate_auto},
    {"/process/upload", recv_gcode},
    {"/process/multipart", recv_gcode_split},
    {"/process/start", exec_laser},
    {"/process/control", switch_cmd},
    {"/process/status", get_process_status},
    {"/process/door_status", get_door_status},
    {"/process/laserscan", laser_scan_3d},
    {"/network/set_wifi", set_wifi_via_rndis},
    {"/network/list_wifi", get_wifilist},
    {"/ota/upload", ota_upload},
    {"/ota/start", ota_start},
    {"/ota/mainboard", ota_img},
    {"/ota/status", get_ota_status},
    {"/device/light/status", set_led},
    {"/test/cmd/mcu", control_mcu_direct},
    {"/error/get_error_status", get_error_status},
    {"/error/logfile", get_logfile},
    // Additions of our own, after the application's routes.
    {"/process/progress", get_process_progress},
    {"/camera/dot", get_camera_dot},
};

namespace {
// A prefix of "" matches any string; a shorter s fails at its terminating NUL.
bool starts_with(const std::string& s, const char* prefix) {
    return strncmp(s.c_str(), prefix, strlen(prefix)) == 0;
}
}  // namespace

// Only IPv4 peers give an address; any other family gives an empty string, and process then writes
// no log line.
std::string print_client(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    printf("family:%d,ip:%s,port:%d\n", AF_INET, ip, ntohs(in->sin_port));
    return ip;
}

// When no row matches, the response keeps an empty body and gets no CORS headers.
void process(protocol::HttpRequest& req, protocol::HttpResponse& resp,
             const sockaddr_storage& peer) {
    const std::string client = print_client(peer);
    const std::string& target = req.target();
    auto logger = spdlog::get("ratating_logger");
    for (const auto& row : api_route_table) {
        if (!starts_with(target, row.path)) continue;
        if (!logger) {
            printf("get logger error.\n");
        } else if (!client.empty()) {
            logger->info("uri:{}:{}", client, row.path);
            logger->flush();
        }
        resp.headers.emplace_back("Access-Control-Allow-Origin", "*");
        resp.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
        resp.headers.emplace_back(
            "Access-Control-Allow-Headers",
            "DNT,User-Agent,X-Requested-With,If-Modified-Since,Cache-Control,Content-Type,Range");
        // A browser's preflight asks whether it may send the request; it
        // gets the headers and runs nothing.
        if (req.method() == "OPTIONS") continue;
        resp.body += run_handler(row, req);
    }
}

// The laserscan row yields an empty body, matching what laser_scan_3d returns itself for an
// unreadable body; "/device/light/status" yields envelope(1, "parsed fail"); any other path yields
// envelope(1, "fail").
std::string route_failure_reply(const char* path) {
    // The replies of the JSON routes for a body that does not parse.
    static const struct {
        const char* path;
        const char* reply;
    } k_own[] = {
        {"/process/laserscan", ""},
        {"/device/light/status", "parsed fail"},
    };
    for (const auto& r : k_own) {
        if (strcmp(r.path, path) != 0) continue;
        return *r.reply ? envelope(1, r.reply) : std::string();
    }
    return envelope(1, "fail");
}

// row.handler receives a pointer to req for the length of the call only.
std::string run_handler(const st_api_route& row, protocol::HttpRequest& req) {
    const char* what = "unknown exception";
    std::string message;
    try {
        return row.handler(&req);
    } catch (const std::exception& e) {
        // The text is copied because the exception and its what() buffer are gone once the catch
        // block ends, and what is read after it.
        message = e.what();
        what = message.c_str();
    } catch (...) {
    }
    fprintf(stderr, "%s failed: %s\n", row.path, what);
    if (auto logger = spdlog::get("ratating_logger")) {
        logger->error("{} failed: {}", row.path, what);
        logger->flush();
    }
    // Building the reply can throw as well, for example when memory runs out; the client then gets
    // an empty body.
    try {
        return route_failure_reply(row.path);
    } catch (...) {
        return {};
    }
}

// The first row whose path begins the target gives the directory; other targets get nullptr.
const char* route_spool_dir(const std::string& target) {
    static const struct {
        const char* path;
        const char* dir;
    } k_stored[] = {
        {"/process/upload", "/overlay/work/"},
        {"/device/set_wlan0_mac", "/etc/qrlo/"},
        {"/device/camera/factory_upload", "/etc/qrlo/"},
        {"/device/camera/upload", "/etc/qrlo/"},
        {"/device/material/upload", "/etc/qrlo/"},
        {"/device/set_factory_sn", "/etc/qrlo/"},
        {"/ota/upload", "/mnt/UDISK/"},
    };
    for (const auto& s : k_stored) {
        if (starts_with(target, s.path)) return s.dir;
    }
    return nullptr;
}

// Segments split at each '&' and at the first '=' within them, with no percent-decoding:
// "action=2&x" gives {action: "2", x: ""}. A repeated key, including a second empty segment as in
// "a&&&b", throws invalid_argument.
std::map<std::string, std::string> parse_http_query_param(std::string query) {
    std::map<std::string, std::string> out;
    if (query.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string segment = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = segment.find('=');
        std::string key = segment.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : segment.substr(eq + 1);
        if (!out.emplace(std::move(key), std::move(value)).second) {
            throw std::invalid_argument("Bad key in the query string!");
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

// Without '?' the whole target is parsed, so "/process/control" yields one key "/process/control"
// with an empty value and no "action".
bool request_query(const protocol::HttpRequest* req, std::map<std::string, std::string>& params) {
    const std::string& target = req->target();
    size_t q = target.find('?');
    try {
        params = parse_http_query_param(q == std::string::npos ? target : target.substr(q + 1));
        return true;
    } catch (const std::invalid_argument& e) {
        printf("%s\n", e.what());
        return false;
    }
}

// The builder is only read here, so each call gets its own writer from one shared builder.
std::string json_write(const Json::Value& value) {
    static const Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

std::string envelope(int code, const char* result) {
    Json::Value v(Json::objectValue);
    v["code"] = code;
    v["result"] = result;
    return json_write(v);
}

// Text after the first NUL in the body is ignored. A body that parses but is not an object, such
// as [1] or 5, makes this return false.
bool read_json_body(const protocol::HttpRequest* req, Json::Value& root) {
    std::string_view body = req->body();
    size_t nul = body.find('\0');
    std::string text(body.substr(0, nul));
    Json::Reader reader;
    try {
        if (!reader.parse(text, root, true)) return false;
    } catch (const std::exception& e) {
        // Nesting beyond the reader's limit, or no memory for the tree.
        printf("%s: %s\n", __func__, e.what());
        root = Json::Value();
        return false;
    }
    return root.isObject();
}

// An absent key reads as null, which converts to 0 and returns true; a value that cannot convert,
// such as a string or an out-of-range number, makes jsoncpp throw, and that becomes false.
bool json_int(const Json::Value& root, const char* key, int& out) {
    try {
        out = root.get(key, Json::Value()).asInt();
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

// An absent key gives "" and true; numbers and booleans become their text, while arrays and
// objects throw and give false.
bool json_string(const Json::Value& root, const char* key, std::string& out) {
    try {
        out = root.get(key, Json::Value()).asString();
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

// The text after the first '=' is taken: "/process/upload?md5=abc" gives "abc". A target with no
// '=' is returned whole.
std::string expected_digest(const std::string& target) {
    size_t eq = target.find('=');
    return eq == std::string::npos ? target : target.substr(eq + 1);
}

// A spooled body is moved into place by rename, so the spool and path must share a file system;
// when the rename fails, the spool is unlinked and false is returned. With durable set, the data
// is flushed before the rename and the parent directory after it. The digest comes from the spool
// for a spooled body and is computed from memory otherwise.
bool store_body(protocol::HttpRequest* req, const std::string& path, bool durable, std::string& md5) {
    if (req->body_spool_failed()) return false;
    if (req->body_spooled()) {
        std::string spool = req->take_spool();
        if (durable) {
            int fd = open(spool.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        }
        if (rename(spool.c_str(), path.c_str()) != 0) {
            unlink(spool.c_str());
            return false;
        }
        if (durable) sync_parent_dir(path);
        md5 = req->spool_md5();
        return true;
    }
    std::string_view body = req->body();
    if (!write_file_atomic(path, body, 0644, durable)) return false;
    md5 = md5_hex(body.data(), body.size());
    return true;
}
