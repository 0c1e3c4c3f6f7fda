/*
 * Serves the HTTP endpoints for Wi-Fi provisioning. get_wifilist lets one scan run at a time
 * through flag_wifi_scan, asks the back end from wifi_service for the scan text, and parses each
 * line into an ssid and rssi entry, decoding \xHH escapes in the name. set_wifi_via_rndis
 * validates the credentials, rewrites the supplicant configuration, restarts wpa_supplicant and
 * the DHCP client through shell commands, and reports the address the interface obtained. Events
 * from the back end are only logged, except that an AP connection starts the DHCP client.
 */
#include "net/wifi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/routes.h"
#include "board/led.h"
#include "net/ifinfo.h"
#include "net/wifi_backend.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

std::atomic<bool> flag_wifi_scan{false};

namespace {

// Room handed to the back end for the whole scan text; wifi_scan_result also clamps the reported
// length to it.
constexpr size_t k_scan_buffer = 4096;
constexpr size_t k_value_max = 1016;

// Receives the back end's event records; state numbers follow wifi_event_record, and state 5
// starts udhcpc so that an address follows the association.
void wifi_event_cb(const wifi_event_record& event, int label) {
    wmg_print(3, "event_label 0x%x\n", label);
    switch (event.state) {
        case 1:
            wmg_print(3, "Successful network connection(%s)\n", event.ssid.c_str());
            break;
        case 2:
            wmg_print(2, "Connecting to the network(%s)......\n", event.ssid.c_str());
            break;
        case 3:
            wmg_print(2, "Getting ip address(%s)......\n", event.ssid.c_str());
            break;
        case 4:
            wmg_print(0, "Disconnected,the reason:%s\n", wifi_service().event_txt(event.reason));
            break;
        case 5:
            wmg_print(2, "Connected to the AP(%s)\n", event.ssid.c_str());
            wifi_service().start_udhcpc();
            break;
        default:
            break;
    }
}

// Nothing that could end the quoted value or the line in the
// configuration file, and no more than its room.
bool acceptable(const std::string& value) {
    if (value.size() > k_value_max) return false;
    for (unsigned char c : value) {
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Example: "  Home" gives "Home"; an empty or all-blank text gives a single blank rather than an
// empty string.
std::string remove_leading_spaces(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string(" ") : text.substr(first);
}

std::string decode_ssid(const std::string& raw) {
    printf("ssid raw:%s\n", raw.c_str());
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        // An escape needs a backslash, an "x" and a third character that is not another backslash;
        // anything else is copied byte by byte.
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'x' && i + 2 < raw.size() && raw[i + 2] != '\\') {
            if (i + 3 >= raw.size()) {
                // Fewer than two characters after the "x".
                out += raw.substr(i);
                break;
            }
            int value = 0;
            // Reads the two characters after the "x" as hexadecimal digits, most significant
            // first: "\x5d" gives 5*16+13 = 93, the "]" that wpa_scan_line escapes.
            for (size_t k = i + 2; k < i + 4; ++k) {
                char c = raw[k];
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (d < 0) break;
                value = value * 16 + d;
            }
            out += static_cast<char>(value);
            i += 4;
        } else {
            out += raw[i++];
        }
    }
    return out;
}

int wifi_scan_result(Json::Value& list) {
    std::vector<char> buf(k_scan_buffer, 0);
    // The back end passes this label back with every event to wifi_event_cb.
    const int label = rand();
    wifi_backend& wifi = wifi_service();
    // Any earlier connection is dropped first so that wifi_on opens fresh ones.
    wifi.close_supplicant_connection();
    if (!wifi.wifi_on(wifi_event_cb, label)) {
        wmg_print(0, "wifi on failed\n");
        return -1;
    }
    wmg_print(2, "***start scan!***\n");
    int len = static_cast<int>(k_scan_buffer);
    int ret = wifi.get_scan_results(buf.data(), &len);
    wmg_print(3, "ret of get_scan_results is %d\n", ret);
    // len holds the bytes written; clamping keeps a negative or oversized value from reading past
    // buf.
    std::string text(buf.data(), static_cast<size_t>(std::clamp(len, 0, static_cast<int>(k_scan_buffer))));
    printf("wifi info:%s\n", text.c_str());
    if (ret != 0) {
        wmg_print(0, "Get_scan_results failed!\n");
        wifi.close_supplicant_connection();
        return -1;
    }
    // Each line lies between two line feeds; the text before the first is the header. Example:
    // "aa:bb:cc:dd:ee:ff 2437-52  [ESS] Home" gives rssi "-52 " from offset 22 and the name "Home"
    // from two characters after the last "]".
    size_t start = text.find('\n');  // the header is skipped
    while (start != std::string::npos) {
        size_t end = text.find('\n', start + 1);
        if (end == std::string::npos) break;  // bytes after the last line feed
        std::string line = text.substr(start + 1, end - start - 1);
        start = end;
        printf("ssid list:%s\n", line.c_str());
        // A line too short to hold the signal text has none: skipped.
        if (line.size() < 26) continue;
        std::string rssi = line.substr(22, 4);
        size_t bracket = line.rfind(']');
        // Without any "]" the name is taken from the line's second character on.
        std::string raw = bracket == std::string::npos ? line.substr(std::min<size_t>(1, line.size()))
                                                       : line.substr(std::min(bracket + 2, line.size()));
        raw = remove_leading_spaces(raw);
        printf("rssi:%s,ssid:%s\n", rssi.c_str(), raw.c_str());
        Json::Value entry(Json::objectValue);
        entry["ssid"] = decode_ssid(raw);
        entry["rssi"] = rssi;
        list.append(entry);
    }
    wifi.close_supplicant_connection();
    return 0;
}

int update_wlan0_cfg(const std::string& ssid, const std::string& password) {
    std::string text = "ctrl_interface=/etc/wifi/sockets\n"
                       "disable_scan_offload=1 \n"
                       "update_config=1 \n"
                       "wowlan_triggers=any \n"
                       "network={ \n"
                       "ssid=\"" + ssid + "\"\n"
                       "scan_ssid=1\n";
    // An empty password selects an open network; otherwise it is written as a quoted passphrase,
    // which is why acceptable() rejects quotes and control characters.
    text += password.empty() ? std::string("key_mgmt=NONE\n") : "psk=\"" + password + "\"\n";
    text += "}\n";
    // Replaced whole, never half-written; only root reads the password.
    if (!write_file_atomic(board_path(k_wpa_conf), text, 0600, true)) printf("write %s failed\n", k_wpa_conf);
    return 0;
}

std::string get_wifilist(protocol::HttpRequest*) {
    Json::Value reply(Json::objectValue);
    // exchange sets the flag and returns its previous value, so a request that arrives during a
    // scan gets code 1 at once instead of starting another.
    if (flag_wifi_scan.exchange(true)) {
        reply["code"] = 1;
        return json_write(reply);
    }
    Json::Value list(Json::arrayValue);
    int r = wifi_scan_result(list);
    flag_wifi_scan = false;
    // Code 2 covers both a failed scan and one that found no networks.
    if (r == 0 && !list.empty()) {
        reply["code"] = 0;
        reply["result"] = list;
    } else {
        reply["code"] = 2;
    }
    return json_write(reply);
}

std::string set_wifi_via_rndis(protocol::HttpRequest* req) {
    Json::Value root;
    std::string ssid, pwd;
    // Both fields must be strings that acceptable() passes; otherwise the configuration and the
    // running services are left untouched.
    if (!read_json_body(req, root) || !json_string(root, "ssid", ssid) || !json_string(root, "pwd", pwd) ||
        !acceptable(ssid) || !acceptable(pwd)) {
        return envelope(1, "fail");
    }
    // The old supplicant is stopped before its configuration is replaced, and the new one must be
    // running before udhcpc can get an address; the sleeps give each step time, the last before
    // the address is read.
    send_shell_cmd("killall wpa_supplicant");
    update_wlan0_cfg(ssid, pwd);
    sleep_us(500);
    send_shell_cmd("wpa_supplicant -Dnl80211 -iwlan0 -c/etc/wifi/wpa_supplicant.conf &");
    sleep_s(1);
    send_shell_cmd("udhcpc -i wlan0 &");
    sleep_s(8);
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["result"] = "ok";
    std::string ip;
    // The address is added only when the interface has one; the reply is code 0 either way.
    if (get_wlan0ip(board_config().wlan_ifname.c_str(), "ip", ip) == 0) {
        printf("wlan0 ip:%s\n", ip.c_str());
        reply["wlan0_ip"] = ip;
    }
    return json_write(reply);
}
