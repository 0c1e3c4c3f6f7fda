/*
 * Implements the Wi-Fi back end over wpa_supplicant's control interface, together with the
 * process-wide back-end selection and the text conversions provisioning relies on.
 * wpa_ctrl_backend keeps two wpa_ctrl connections to the same server socket: ctrl_ for commands
 * (PING, SCAN, SCAN_RESULTS) and monitor_, attached for unsolicited events. wifi_on must come
 * first to open them; get_scan_results starts a scan, waits on monitor_ for its completion, then
 * rewrites each result line with wpa_scan_line into the fixed-column text the parser reads. Events
 * seen meanwhile go through wpa_event_record to the registered callback with its label.
 */
#include "net/wifi_backend.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "board/led.h"
#include "util/board.h"
#include "util/clock.h"

namespace {

// Guards g_service, which wifi_service creates on first use and set_wifi_service replaces.
std::mutex g_service_mtx;
std::shared_ptr<wifi_backend> g_service;

// Reasons of IEEE 802.11 that a user meets.
const char* reason_text(int code) {
    switch (code) {
        case 1: return "unspecified";
        case 2: return "previous authentication no longer valid";
        case 3: return "deauthenticated because the station is leaving";
        case 4: return "disassociated due to inactivity";
        case 8: return "disassociated because the station is leaving";
        case 14: return "message integrity code failure";
        case 15: return "4-way handshake timeout (wrong password?)";
        case 23: return "IEEE 802.1X authentication failed";
        default: return "unknown reason";
    }
}

// A client of wpa_supplicant's control interface: a datagram socket bound
// to a path of its own, connected to the supplicant's.
class wpa_ctrl {
public:
    ~wpa_ctrl() { close(); }
    // Opening again first closes any earlier socket. Each connection binds its own path from the
    // process id and a counter, such as /tmp/wpa_ctrl_1234-2 under the board root, because a
    // datagram server replies to the sender's bound address; a leftover file at that path is
    // unlinked so bind can succeed.
    bool open(const std::string& server) {
        close();
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        static std::atomic<unsigned> counter{0};
        // Mode 01777 carries the sticky bit, as /tmp has; an existing directory is left as it is.
        mkdir(board_path("/tmp").c_str(), 01777);
        local_ = board_path("/tmp/wpa_ctrl_" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        unlink(local_.c_str());
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        // Paths that do not fit sun_path with their terminator are refused before strcpy.
        if (local_.size() >= sizeof me.sun_path || server.size() >= sizeof peer.sun_path) return fail();
        strcpy(me.sun_path, local_.c_str());
        strcpy(peer.sun_path, server.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return fail();
        if (connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return fail();
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        // Removing the bound path keeps the directory from collecting stale socket files.
        if (!local_.empty()) unlink(local_.c_str());
        local_.clear();
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends a command and returns its reply; unsolicited messages ("<N>")
    // that come meanwhile are handed to `unsolicited`. Empty on failure.
    std::string request(const std::string& cmd, const std::function<void(const std::string&)>& unsolicited = {},
                        int wait_ms = 10000) {
        if (fd_ < 0 || send(fd_, cmd.data(), cmd.size(), 0) < 0) return {};
        for (;;) {
            std::string m = receive(wait_ms);
            if (m.empty()) return {};
            // Messages starting with "<" are taken as unsolicited events and the loop keeps
            // waiting, each receive again allowing up to wait_ms, so the total wait can exceed it.
            if (m[0] == '<') {
                if (unsolicited) unsolicited(m);
                continue;
            }
            return m;
        }
    }
    // The next message within the wait, or empty.
    std::string receive(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, wait_ms) <= 0) return {};
        // A datagram longer than this buffer is cut by recv.
        std::vector<char> buf(16384);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    }

private:
    // Closing on failure also unlinks the bound path, so a half-opened connection leaves nothing
    // behind.
    bool fail() {
        close();
        return false;
    }
    int fd_ = -1;
    std::string local_;
};

class wpa_ctrl_backend : public wifi_backend {
public:
    explicit wpa_ctrl_backend(std::string ifname) : ifname_(std::move(ifname)) {}

    bool wifi_on(wifi_event_callback callback, int label) override {
        // mtx_ serialises wifi_on, scans and closing, so both connections serve one caller at a
        // time.
        std::lock_guard<std::mutex> lk(mtx_);
        callback_ = callback;
        label_ = label;
        const std::string server = board_path("/etc/wifi/sockets/" + ifname_);
        // An open connection is reused; PING must be answered with PONG within 2 s before anything
        // else is sent.
        if (!ctrl_.is_open() && !ctrl_.open(server)) return false;
        if (ctrl_.request("PING", {}, 2000).rfind("PONG", 0) != 0) {
            ctrl_.close();
            return false;
        }
        // Events come on a connection of their own.
        if (!monitor_.is_open() && monitor_.open(server) && monitor_.request("ATTACH", {}, 2000) != "OK\n") {
            monitor_.close();
        }
        return true;
    }

    int get_scan_results(char* buf, int* len) override {
        std::lock_guard<std::mutex> lk(mtx_);
        // From the next line on, any failure leaves *len at 0.
        if (!buf || !len || *len <= 0) return -1;
        const size_t room = static_cast<size_t>(*len);
        *len = 0;
        if (!ctrl_.is_open()) return -1;
        std::string r = ctrl_.request("SCAN", [this](const std::string& m) { deliver(m); });
        // A scan that is already running is as good as a new one.
        if (r != "OK\n" && r.rfind("FAIL-BUSY", 0) != 0) return -1;
        // The results are ready when the supplicant says so (at most 10 s).
        for (int waited = 0; waited < 100; ++waited) {
            // Each round waits 100 ms converted by clock_ms, and 100 rounds bound the wait;
            // reaching the bound without the completion event still goes on to read whatever
            // results there are.
            std::string m = monitor_.is_open() ? monitor_.receive(static_cast<int>(clock_ms(100))) : std::string();
            if (m.empty()) {
                if (!monitor_.is_open()) sleep_ms(100);
                continue;
            }
            deliver(m);
            if (m.find("CTRL-EVENT-SCAN-RESULTS") != std::string::npos) break;
            if (m.find("CTRL-EVENT-SCAN-FAILED") != std::string::npos) return -1;
        }
        std::string results = ctrl_.request("SCAN_RESULTS", [this](const std::string& m) { deliver(m); });
        if (results.empty() || results.rfind("FAIL", 0) == 0) return -1;
        // A header line that the provisioning parser skips without reading.
        std::string text = "bssid             freq sig  flags / ssid\n";
        size_t start = results.find('\n');  // past wpa_supplicant's own header
        // A last line without a trailing line feed is taken too; lines that wpa_scan_line rejects
        // or that would overflow room are dropped.
        while (start != std::string::npos && start + 1 < results.size()) {
            size_t end = results.find('\n', start + 1);
            std::string line = results.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
            std::string out;
            if (wpa_scan_line(line, out) && text.size() + out.size() + 1 <= room) text += out + "\n";
            start = end;
        }
        memcpy(buf, text.data(), std::min(text.size(), room));
        *len = static_cast<int>(std::min(text.size(), room));
        return 0;
    }

    void close_supplicant_connection() override {
        std::lock_guard<std::mutex> lk(mtx_);
        // DETACH is sent first so the supplicant stops sending events to the monitor's path.
        if (monitor_.is_open()) monitor_.request("DETACH", {}, 500);
        monitor_.close();
        ctrl_.close();
    }

private:
    // Messages that are none of the recognised states are dropped.
    void deliver(const std::string& message) {
        wifi_event_record record;
        if (callback_ && wpa_event_record(message, record)) callback_(record, label_);
    }
    // Converts a nominal wait through clock_scaled into milliseconds, never below 1, so poll still
    // blocks instead of returning at once.
    static int clock_ms(int ms) {
        auto real = clock_scaled(std::chrono::milliseconds(ms));
        return std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(real).count()));
    }

    const std::string ifname_;
    std::mutex mtx_;
    wpa_ctrl ctrl_;
    wpa_ctrl monitor_;
    wifi_event_callback callback_ = nullptr;
    int label_ = 0;
};

}  // namespace

const char* wifi_backend::event_txt(int reason) { return reason_text(reason); }

void wifi_backend::start_udhcpc() { send_shell_cmd("udhcpc -i wlan0 &"); }

std::shared_ptr<wifi_backend> make_wpa_ctrl_backend(const std::string& ifname) {
    return std::make_shared<wpa_ctrl_backend>(ifname);
}

// The mutex keeps two first callers from creating two back ends. The returned reference stays
// valid after set_wifi_service replaces g_service, because every back end installed is also held
// in a static list for the life of the process.
wifi_backend& wifi_service() {
    std::lock_guard<std::mutex> lk(g_service_mtx);
    static std::vector<std::shared_ptr<wifi_backend>> kept;
    if (!g_service) {
        g_service = make_wpa_ctrl_backend("wlan0");
        kept.push_back(g_service);
    }
    return *g_service;
}

void set_wifi_service(std::shared_ptr<wifi_backend> backend) {
    std::lock_guard<std::mutex> lk(g_service_mtx);
    static std::vector<std::shared_ptr<wifi_backend>> kept;
    if (backend) kept.push_back(backend);
    g_service = std::move(backend);
}

void wmg_print(int level, const char* format, ...) {
    static const char* const names[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    // Levels outside 0..3 are clamped, so -1 prints as ERROR and 7 as DEBUG.
    printf("[wifi %s] ", names[std::clamp(level, 0, 3)]);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

// Splits on tabs into at most five fields; the fifth keeps the rest of the line, tabs included, so
// a name containing a tab stays whole.
bool wpa_scan_line(const std::string& line, std::string& out) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos || f.size() == 5) {
            if (tab != std::string::npos) f.back() = line.substr(start);
            break;
        }
        start = tab + 1;
    }
    // Fewer than four fields, no flags column, rejects the line.
    if (f.size() < 4) return false;
    const std::string& signal = f[2];
    // A signal is a (negative) number of dBm.
    char* end = nullptr;
    // The whole field must be a number from -999 to 9999, which fits the four columns of %-4ld;
    // "-52" becomes "-52 ".
    long level = strtol(signal.c_str(), &end, 10);
    if (signal.empty() || *end != '\0' || level < -999 || level > 9999) return false;
    // Four characters, as the board's Wi-Fi library gives them: the number
    // padded with blanks on its right.
    char sig[8];
    snprintf(sig, sizeof sig, "%-4ld", level);
    // Cutting or padding bssid and frequency to 17 and 4 characters puts the signal always at
    // offset 22 (17 + 1 blank + 4).
    std::string bssid = f[0].substr(0, 17);
    bssid.resize(17, ' ');
    std::string freq = f[1].substr(0, 4);
    freq.resize(4, ' ');
    // Flags must end in "]" for the parser's last-"]" search; empty flags become "[]" and
    // unbracketed ones get "[]" appended.
    std::string flags = f[3].empty() ? "[]" : f[3];
    if (flags.back() != ']') flags += "[]";
    // The name as wpa_supplicant escapes it, with "]" escaped too, so that
    // the last "]" of the line ends the flags.
    std::string ssid;
    for (char c : f.size() > 4 ? f[4] : std::string()) {
        if (c == ']') {
            ssid += "\\x5d";
        } else {
            ssid += c;
        }
    }
    out = bssid + " " + freq + sig + " " + flags + " " + ssid;
    return true;
}

bool wpa_event_record(const std::string& message, wifi_event_record& record) {
    // The leading "<N>" is stripped and trailing line ends removed before prefixes are matched;
    // "<3>CTRL-EVENT-DISCONNECTED bssid=aa:bb:cc:dd:ee:ff reason=3\n" yields state 4, reason 3 and
    // ssid "aa:bb:cc:dd:ee:ff".
    std::string m = message;
    if (!m.empty() && m[0] == '<') {
        size_t gt = m.find('>');
        if (gt != std::string::npos) m = m.substr(gt + 1);
    }
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    // The value after a key runs to the next blank or the end; an absent key gives an empty
    // string, which atoi turns into reason 0.
    auto after = [&](const char* key) -> std::string {
        size_t at = m.find(key);
        if (at == std::string::npos) return {};
        at += strlen(key);
        size_t end = m.find(' ', at);
        return m.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    record = wifi_event_record();
    if (m.rfind("CTRL-EVENT-CONNECTED", 0) == 0) {
        record.state = 5;
        record.ssid = after("ssid=");
        // Without an ssid= field, the text after "Connection to " up to the next blank is used
        // instead.
        if (record.ssid.empty()) record.ssid = after("Connection to ");
        return true;
    }
    if (m.rfind("CTRL-EVENT-DISCONNECTED", 0) == 0) {
        record.state = 4;
        record.reason = atoi(after("reason=").c_str());
        record.ssid = after("bssid=");
        return true;
    }
    if (m.rfind("Trying to associate with ", 0) == 0 || m.rfind("SME: Trying to authenticate with ", 0) == 0) {
        record.state = 2;
        // The name is the text between SSID=' and the next quote, or the rest of the message when
        // the closing quote is missing.
        size_t q = m.find("SSID='");
        if (q != std::string::npos) {
            size_t e = m.find('\'', q + 6);
            record.ssid = m.substr(q + 6, e == std::string::npos ? std::string::npos : e - q - 6);
        }
        return true;
    }
    return false;
}
