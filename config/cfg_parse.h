// Reader and writer of the identity files under /etc/qrlo/: version.json
// (MCU versions, laser id, device name and type), sn.json (factory serial
// number) and inverse_distance.json (calibration). Short-lived: every user
// makes its own instance; all persistent state is in the files, which are
// replaced atomically whenever they are rewritten.
#pragma once

#include <json/json.h>

#include <mutex>
#include <string>

inline constexpr const char* k_version_json = "/etc/qrlo/version.json";
inline constexpr const char* k_sn_json = "/etc/qrlo/sn.json";
inline constexpr const char* k_inverse_distance_json = "/etc/qrlo/inverse_distance.json";
inline constexpr const char* k_openwrt_release = "/etc/openwrt_release";
inline constexpr const char* k_app_version = "1.0.21";

// Guards the files under /etc/qrlo/: every read-modify-write, every read of
// version.json and sn.json, and the uploads and downloads of those files.
extern std::mutex g_cfg_file_mtx;

class cfg_parse {
public:
    cfg_parse();

    int update_verinfo(std::string key, std::string value);
    // The same, telling whether version.json now holds the value: false
    // when the value is empty or the file is missing, does not parse, is
    // not an object or cannot be rewritten.
    bool store_verinfo(const std::string& key, const std::string& value);
    int init_mcu_verinfo();
    int update_mcu_ver(const char* text, int length);
    int update_laser_id(const char* text, int length);
    std::string get_ver_app();
    std::string get_factory_sn();
    std::string read_release();
    std::string get_wlan0_ip();
    std::string get_wlan0_mac();
    Json::Value get_basic_info();
    int set_inverse_distance(unsigned type, std::string kvalue, std::string bvalue);

    std::string dev_type;
    std::string ver_mcu1;
    std::string ver_mcu2;
    std::string laser_id;
    std::string name;
};
