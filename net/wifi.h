// Wi-Fi provisioning: the scan for networks and the join of one, over the
// HTTP API.
#pragma once

#include <json/json.h>

#include <atomic>
#include <string>

inline constexpr const char* k_wpa_conf = "/etc/wifi/wpa_supplicant.conf";

// True while a scan runs.
extern std::atomic<bool> flag_wifi_scan;

// One scan: a network entry per network appended to `list`; 0, or -1 when
// the scan failed.
int wifi_scan_result(Json::Value& list);
// Writes the supplicant's configuration for the network; 0.
int update_wlan0_cfg(const std::string& ssid, const std::string& password);
// The text from its first character that is not a blank; " " when none.
std::string remove_leading_spaces(const std::string& text);
// Decodes the \xHH escapes of a network name.
std::string decode_ssid(const std::string& raw);
