// The API's route table, its dispatcher and the request conventions that
// the handlers share: the reply envelope, query strings, JSON bodies and
// the digest-verified upload.
#pragma once

#include <json/json.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "api/http.h"

using route_handler = std::string (*)(protocol::HttpRequest*);

struct st_api_route {
    const char* path;
    route_handler handler;
};

inline constexpr int k_route_count = 38;
extern const st_api_route api_route_table[k_route_count];

// Dispatches one request: every row whose path begins the target runs, in
// table order, each adding the CORS headers and its handler's reply. A
// preflight (OPTIONS) gets the headers and an empty body: no handler runs.
void process(protocol::HttpRequest& req, protocol::HttpResponse& resp,
             const sockaddr_storage& peer);

// Runs the row's handler; whatever it throws is logged and answered with
// the route's failure reply, so no request ends the process.
std::string run_handler(const st_api_route& row, protocol::HttpRequest& req);
// What a route answers when its handler cannot complete: a JSON route's
// reply to a body that does not parse, otherwise {"code": 1, "result": "fail"}.
std::string route_failure_reply(const char* path);

// Prints and returns the dotted IPv4 address of the peer; empty for any
// other family.
std::string print_client(const sockaddr_storage& peer);

// The device directory a route's body is stored in, for routes that store
// their body in a file (it is then spooled beside that file); null when the
// body is kept in memory.
const char* route_spool_dir(const std::string& target);

// Splits a query at "&" and "=" without decoding anything. Throws
// std::invalid_argument("Bad key in the query string!") on a repeated key.
std::map<std::string, std::string> parse_http_query_param(std::string query);
// The query of the request (everything after its first "?", or the whole
// target without one), parsed; false, after printing the parser's message,
// when a key repeats.
bool request_query(const protocol::HttpRequest* req, std::map<std::string, std::string>& params);

// Every JSON reply: jsoncpp's StreamWriterBuilder at its defaults.
std::string json_write(const Json::Value& value);
std::string envelope(int code, const char* result);

// The JSON body rule: the body up to its first NUL, parsed with comments
// allowed; false when it does not parse or its root is not an object.
bool read_json_body(const protocol::HttpRequest* req, Json::Value& root);
// A member as int or text; false when its type cannot be converted (a
// missing member reads as 0 or as the empty text).
bool json_int(const Json::Value& root, const char* key, int& out);
bool json_string(const Json::Value& root, const char* key, std::string& out);

// The digest a client sent with an upload: everything after the first "="
// of the target (the whole target when it has none).
std::string expected_digest(const std::string& target);

// Stores the body as the file at `path` (a real path), replacing it
// atomically. `durable` also flushes it to disk before the rename and syncs
// the directory. On success the body's MD5 is in `md5`.
bool store_body(protocol::HttpRequest* req, const std::string& path, bool durable, std::string& md5);

// Handlers of routes whose subsystems are built elsewhere.
std::string get_device_info(protocol::HttpRequest*);
std::string get_device_heartbeat(protocol::HttpRequest*);
std::string setdevicename(protocol::HttpRequest*);
std::string setdevicetype(protocol::HttpRequest*);
std::string setwlan0_mac(protocol::HttpRequest*);
std::string upload_cfg_camera_factory(protocol::HttpRequest*);
std::string download_cfg_camera_factory(protocol::HttpRequest*);
std::string upload_cfg_camera(protocol::HttpRequest*);
std::string download_cfg_camera(protocol::HttpRequest*);
std::string upload_cfg_material(protocol::HttpRequest*);
std::string download_cfg_material(protocol::HttpRequest*);
std::string upload_factory_sn(protocol::HttpRequest*);
std::string sys_restart(protocol::HttpRequest*);
std::string set_inverse_dis(protocol::HttpRequest*);
std::string get_picture(protocol::HttpRequest*);
std::string get_picture_thinckness(protocol::HttpRequest*);
std::string get_measure_distance(protocol::HttpRequest*);
std::string get_calibration_cfg(protocol::HttpRequest*);
std::string calibrate_auto(protocol::HttpRequest*);
std::string recv_gcode(protocol::HttpRequest*);
std::string recv_gcode_split(protocol::HttpRequest*);
std::string exec_laser(protocol::HttpRequest*);
std::string switch_cmd(protocol::HttpRequest*);
std::string get_process_status(protocol::HttpRequest*);
std::string get_door_status(protocol::HttpRequest*);
std::string laser_scan_3d(protocol::HttpRequest*);
std::string set_wifi_via_rndis(protocol::HttpRequest*);
std::string get_wifilist(protocol::HttpRequest*);
std::string ota_upload(protocol::HttpRequest*);
std::string ota_start(protocol::HttpRequest*);
std::string ota_img(protocol::HttpRequest*);
std::string get_ota_status(protocol::HttpRequest*);
std::string set_led(protocol::HttpRequest*);
std::string control_mcu_direct(protocol::HttpRequest*);
std::string get_error_status(protocol::HttpRequest*);
std::string get_logfile(protocol::HttpRequest*);
std::string get_process_progress(protocol::HttpRequest*);
std::string get_camera_dot(protocol::HttpRequest*);
