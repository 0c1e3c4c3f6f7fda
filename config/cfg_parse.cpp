/*
 * Reads and writes the JSON files named in cfg_parse.h and gathers device identity for reports.
 * Each write is a read-modify-write of the whole file under g_cfg_file_mtx: parse, set one member,
 * write the serialised tree back. Reads hold the lock only while parsing, then copy members into
 * the object's string fields, which get_basic_info relies on by calling get_ver_app first.
 */
#include "config/cfg_parse.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/routes.h"
#include "net/ifinfo.h"
#include "util/board.h"
#include "util/fileutil.h"

std::mutex g_cfg_file_mtx;

namespace {

// A member as the record takes it: texts as they are, numbers and booleans
// as their text, anything else (missing, arrays, objects) as the empty text.
std::string text_of(const Json::Value& v) {
    if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
    return {};
}

// Parses a file with the CharReaderBuilder (comments not collected); false
// after printing `open_error` or `parse_error`.
bool read_json_file(const std::string& path, Json::Value& root, const char* open_error,
                    const char* parse_error) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened does not return here: `in` tests false below, parsing is
    // skipped, and the parse message prints as well, so a missing file gives two lines.
    if (!in) printf("%s\n", open_error);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errs;
    bool ok = false;
    try {
        ok = in && Json::parseFromStream(builder, in, &root, &errs);
    } catch (const std::exception&) {
        // Nested beyond the reader's limit.
    }
    if (!ok) {
        printf("%s\n", parse_error);
        return false;
    }
    return true;
}

// Parses a file with Json::Reader (comments allowed); false when it cannot.
bool reader_parse(const std::string& path, Json::Value& root) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Json::Reader reader;
    try {
        return reader.parse(in, root, true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// These defaults stay in the fields until get_ver_app reads version.json; if that read fails,
// get_basic_info reports them.
cfg_parse::cfg_parse()
    : dev_type("TK90xx"), ver_mcu1("0.0.0"), ver_mcu2("0.0.0"), laser_id("10"), name("qrlo_ver_1") {}

// The result of store_verinfo is dropped, so callers get 0 whether or not the file changed.
int cfg_parse::update_verinfo(std::string key, std::string value) {
    store_verinfo(key, value);
    return 0;
}

bool cfg_parse::store_verinfo(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lk(g_cfg_file_mtx);
    // An empty value is refused before the file is touched, so the stored value stays as it was.
    if (value.empty()) return false;
    const std::string path = board_path(k_version_json);
    Json::Value root;
    if (!read_json_file(path, root, "open version.json  error!", "parse version.json  error!")) {
        return false;
    }
    try {
        // jsoncpp throws LogicError here when the parsed root is neither an object nor null; the
        // handler turns that into false.
        root[key] = value;
        if (!write_file_atomic(path, json_write(root))) {
            printf("write version.json failed\n");
            return false;
        }
    } catch (const Json::LogicError&) {
        printf("parse json string error\n");
        return false;
    }
    return true;
}

int cfg_parse::init_mcu_verinfo() {
    update_verinfo("ver_mcu1", "000000");
    update_verinfo("ver_mcu2", "000000");
    return 0;
}

int cfg_parse::update_mcu_ver(const char* text, int) {
    // Example: "V1:1.2.3V2:4.5.6\n" gives ver1 "1.2.3" (offset 3 up to the next 'V' at 8) and ver2
    // "4.5.6" (offset 11, three past "V2", up to the newline at 16).
    if (strstr(text, "V1") == nullptr) return 0;
    if (strncmp(text, "V1:", 3) != 0) return 0;
    const std::string s = text;
    size_t v = s.find('V', 3);
    std::string ver1 = s.substr(3, v == std::string::npos ? std::string::npos : v - 3);
    std::string ver2;
    size_t v2 = s.find("V2");
    if (v2 != std::string::npos) {
        size_t from = std::min(v2 + 3, s.size());
        size_t nl = s.find('\n', from);
        ver2 = s.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    }
    update_verinfo("ver_mcu1", ver1);
    // Without "V2" in the text, ver2 is empty and store_verinfo refuses it, so the stored second
    // version is kept.
    update_verinfo("ver_mcu2", ver2);
    return 0;
}

int cfg_parse::update_laser_id(const char* text, int length) {
    // Only a negative length is rejected; the id runs up to the first newline found by strchr, so
    // text must be NUL-terminated.
    if (length < 0) return 0;
    const char* nl = strchr(text, '\n');
    std::string id = nl ? std::string(text, static_cast<size_t>(nl - text)) : std::string(text);
    printf("laser id:%s\n", id.c_str());
    if (!id.empty()) update_verinfo("laser_id", id);
    return 0;
}

std::string cfg_parse::get_ver_app() {
    Json::Value root;
    bool ok;
    {
        std::lock_guard<std::mutex> lk(g_cfg_file_mtx);
        ok = reader_parse(board_path(k_version_json), root);
    }
    if (!ok || !root.isObject()) {
        printf("parse version.json fail\n");
        return {};
    }
    // Members that are missing or not scalar become empty text and overwrite the fields; a failed
    // parse above leaves every field unchanged.
    std::string ver_app = text_of(root["ver_app"]);
    ver_mcu1 = text_of(root["ver_mcu1"]);
    ver_mcu2 = text_of(root["ver_mcu2"]);
    laser_id = text_of(root["laser_id"]);
    name = text_of(root["name"]);
    // A device type stored over HTTP is reported; without one the default stays.
    if (root.isMember("dev_type") && !text_of(root["dev_type"]).empty()) {
        dev_type = text_of(root["dev_type"]);
    }
    return ver_app;
}

std::string cfg_parse::get_factory_sn() {
    Json::Value root;
    bool ok;
    {
        std::lock_guard<std::mutex> lk(g_cfg_file_mtx);
        ok = reader_parse(board_path(k_sn_json), root);
    }
    if (!ok) {
        printf("parse factory_sn.json fail\n");
        return {};
    }
    if (root.isObject() && root["factory_sn"].isString()) return root["factory_sn"].asString();
    return {};
}

std::string cfg_parse::read_release() {
    std::ifstream in(board_path(k_openwrt_release));
    // A file that cannot be opened gives "no version". A first line of 12 characters or fewer
    // gives the empty text. Otherwise the result is up to 24 characters starting at offset 12.
    if (!in) {
        printf("无法打开文件\n");
        return "no version";
    }
    std::string line;
    std::getline(in, line);
    if (line.size() <= 12) return {};
    return line.substr(12, 24);
}

std::string cfg_parse::get_wlan0_ip() {
    std::string ip;
    // A nonzero lookup result gives the text "error_ip" in place of an address; get_wlan0_mac does
    // the same with "error_mac".
    if (get_wlan0ip(board_config().wlan_ifname.c_str(), "ip", ip) != 0) return "error_ip";
    printf("wlan0 ip:%s\n", ip.c_str());
    return ip;
}

std::string cfg_parse::get_wlan0_mac() {
    std::string mac;
    if (get_wlan0mac(board_config().wlan_ifname.c_str(), "mac", mac) != 0) return "error_mac";
    printf("wlan0 mac:%s\n", mac.c_str());
    return mac;
}

Json::Value cfg_parse::get_basic_info() {
    // Called to refresh the fields read below; its returned version is unused, because app_version
    // comes from k_app_version.
    get_ver_app();
    Json::Value info(Json::objectValue);
    info["app_version"] = k_app_version;
    info["dev_type"] = dev_type;
    info["laser_id"] = laser_id;
    info["name"] = name;
    info["sn"] = get_factory_sn();
    info["soc_img_buildtime"] = read_release();
    info["ver_mcu_1"] = ver_mcu1;
    info["ver_mcu_2"] = ver_mcu2;
    info["wlan0_ip"] = get_wlan0_ip();
    info["wlan0_mac"] = get_wlan0_mac();
    return info;
}

int cfg_parse::set_inverse_distance(unsigned type, std::string kvalue, std::string bvalue) {
    std::lock_guard<std::mutex> lk(g_cfg_file_mtx);
    printf("type:%d,kvalue:%s,bvalue:%s\n", static_cast<int>(type), kvalue.c_str(), bvalue.c_str());
    std::string cmd;
    // Example: type 1 with k "1.5" and b "2" builds "M44K1.5B2", stored under "1" with flag 1.
    // Type 0 ignores kvalue and stores "M101X" plus b under "0". Any other type returns before the
    // file is read.
    if (type == 0) {
        cmd = "M101X" + bvalue;
    } else if (type == 1) {
        cmd = "M44K" + kvalue + "B" + bvalue;
    } else {
        printf("undefine inverse dis type\n");
        return 0;
    }
    printf("cmd:%s\n", cmd.c_str());
    const std::string path = board_path(k_inverse_distance_json);
    Json::Value root;
    if (!read_json_file(path, root, "open inverse distance error!",
                        type == 0 ? "parse inverse_distance.json  error!"
                                  : "parse inverse_distance.json   error!")) {
        return 0;
    }
    try {
        root["flag"] = static_cast<int>(type);
        // Only this type's entry is replaced; the other entry is kept, and flag records which type
        // was set last.
        root[type == 0 ? "0" : "1"]["inverse_dis"] = cmd;
        if (!write_file_atomic(path, json_write(root))) printf("write inverse_distance.json failed\n");
    } catch (const Json::LogicError&) {
        printf("parse json string error\n");
    }
    return 0;
}
