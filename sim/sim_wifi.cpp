/*
 * Simulates the supplicant's control socket: a datagram socket under the scratch root answers
 * PING, ATTACH, DETACH, SCAN and SCAN_RESULTS, and pushes unsolicited events to the attached
 * clients' socket paths. One process-wide supplicant holds the socket, the attached set, the scan
 * text and the fail and delay settings. Its mutex guards that state, which the serve thread, the
 * delayed scan threads and the registered wifi command all share. sim_wifi_start must bind the
 * socket before serve runs.
 */
#include "sim/sim_wifi.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/sim_board.h"
#include "sim/sim_commands.h"
#include "sim/sim_events.h"
#include "util/fileutil.h"

namespace {

struct supplicant {
    int fd = -1;
    std::mutex mtx;
    std::set<std::string> attached;  // client socket paths
    // Sent as it stands for SCAN_RESULTS until the wifi scan command replaces it.
    std::string results =
        "bssid / frequency / signal level / flags / ssid\n"
        "00:11:22:33:44:55\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tqrlo-lab\n"
        "66:77:88:99:aa:bb\t5180\t-71\t[WPA2-PSK-CCMP][WPS][ESS]\tGuest Net\n";
    // Set by wifi fail and cleared by a successful wifi scan.
    bool fail = false;
    int delay_ms = 300;
};

supplicant& sup() {
    // Never freed, so serve and detached scan threads can keep using it while the process ends.
    static supplicant* s = new supplicant;
    return *s;
}

void reply_to(const sockaddr_un& to, socklen_t len, const std::string& text) {
    sendto(sup().fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
}

void broadcast(const std::string& text) {
    // Copies the attached set under the lock and sends outside it, so no send happens with the
    // mutex held.
    std::set<std::string> targets;
    {
        std::lock_guard<std::mutex> lk(sup().mtx);
        targets = sup().attached;
    }
    for (const auto& path : targets) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
        reply_to(to, sizeof to, text);
    }
}

void serve() {
    pthread_setname_np(pthread_self(), "sim_wifi");
    std::vector<char> buf(4096);
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sup().fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // On a receive error or an empty datagram, waits briefly instead of spinning.
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::string cmd(buf.data(), static_cast<size_t>(n));
        // A client socket that was never bound sends an address holding only the family, so its
        // path is empty.
        std::string path = len > sizeof(sa_family_t) ? from.sun_path : "";
        Json::Value ev = sim_event_object("wifi_request");
        ev["cmd"] = cmd;
        sim_event(ev);
        std::lock_guard<std::mutex> lk(sup().mtx);
        if (cmd == "PING") {
            reply_to(from, len, "PONG\n");
        } else if (cmd == "ATTACH") {
            sup().attached.insert(path);
            reply_to(from, len, "OK\n");
        } else if (cmd == "DETACH") {
            sup().attached.erase(path);
            reply_to(from, len, "OK\n");
        } else if (cmd == "SCAN") {
            if (sup().fail) {
                reply_to(from, len, "FAIL\n");
                continue;
            }
            reply_to(from, len, "OK\n");
            // The delay is read under the lock and copied into the thread, which sleeps and then
            // broadcasts without touching the rest of the state.
            const int delay = sup().delay_ms;
            std::thread([delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                broadcast("<2>CTRL-EVENT-SCAN-RESULTS ");
            }).detach();
        } else if (cmd == "SCAN_RESULTS") {
            reply_to(from, len, sup().fail ? "FAIL\n" : sup().results);
        } else {
            reply_to(from, len, "UNKNOWN COMMAND\n");
        }
    }
}

}  // namespace

bool sim_wifi_start(const std::string& root) {
    const std::string dir = root + "/etc/wifi/sockets";
    const std::string path = dir + "/wlan0";
    if (!sim_mkdirs(dir)) return false;
    // Removes a stale socket file at the path, which would otherwise make bind fail.
    unlink(path.c_str());
    sup().fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    // A path too long for sun_path, counting its terminator, fails here before strcpy.
    if (sup().fd < 0 || path.size() >= sizeof me.sun_path) return false;
    strcpy(me.sun_path, path.c_str());
    if (bind(sup().fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return false;
    std::thread(serve).detach();
    sim_register_command(
        "wifi", "wifi scan FILE | fail | delay MS | event N TEXT",
        [](const std::vector<std::string>& args) -> std::string {
            if (args.size() == 2 && args[0] == "scan") {
                std::string text;
                if (!read_whole_file(args[1], text)) return "sim: wifi scan: cannot read " + args[1];
                std::lock_guard<std::mutex> lk(sup().mtx);
                sup().results = text;
                sup().fail = false;
                return "sim: ok wifi scan";
            }
            if (args.size() == 1 && args[0] == "fail") {
                std::lock_guard<std::mutex> lk(sup().mtx);
                sup().fail = true;
                return "sim: ok wifi fail";
            }
            if (args.size() == 2 && args[0] == "delay") {
                std::lock_guard<std::mutex> lk(sup().mtx);
                // atoi gives 0 for text that is not a number.
                sup().delay_ms = atoi(args[1].c_str());
                return "sim: ok wifi delay";
            }
            if (args.size() >= 3 && args[0] == "event") {
                std::string text;
                // Joins the words after N with single spaces: wifi event 2 CTRL-EVENT-CONNECTED up
                // becomes <2>CTRL-EVENT-CONNECTED up.
                for (size_t i = 2; i < args.size(); ++i) text += (i > 2 ? " " : "") + args[i];
                broadcast("<" + args[1] + ">" + text);
                return "sim: ok wifi event";
            }
            return "sim: wifi scan FILE | fail | delay MS | event N TEXT";
        });
    return true;
}
