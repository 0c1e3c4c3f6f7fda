// What Wi-Fi provisioning relies on from the board's Wi-Fi service: start
// it with an event callback and a label, the scan results as text, close
// the connection to the supplicant, a levelled print, the text of a
// disconnect reason, and starting the DHCP client.
//
// The scan text has the form the provisioning code reads: a header line,
// then one line per network with its signal as 4 characters at offset 22
// and its name two characters after the line's last "]", bytes of the
// name that are not printable (and "]" itself) written as \xHH.
#pragma once

#include <memory>
#include <string>

struct wifi_event_record {
    int state = 0;   // 1 connected, 2 connecting, 3 getting an address, 4 disconnected, 5 AP connected
    int reason = 0;  // the disconnect reason code
    std::string ssid;
};

using wifi_event_callback = void (*)(const wifi_event_record& event, int label);

class wifi_backend {
public:
    virtual ~wifi_backend() = default;
    // Starts the service; false when it cannot be reached.
    virtual bool wifi_on(wifi_event_callback callback, int label) = 0;
    // Runs a scan and writes its text into buf; *len holds the room on
    // entry and the bytes written on return. 0 on success.
    virtual int get_scan_results(char* buf, int* len) = 0;
    virtual void close_supplicant_connection() = 0;
    virtual const char* event_txt(int reason);
    virtual void start_udhcpc();
};

// The board's back end: the standard wpa_supplicant control interface, the
// Unix datagram socket "/etc/wifi/sockets/<interface>" (rooted).
std::shared_ptr<wifi_backend> make_wpa_ctrl_backend(const std::string& ifname);

// The back end in use (the board's for "wlan0" unless one was set).
wifi_backend& wifi_service();
void set_wifi_service(std::shared_ptr<wifi_backend> backend);

// The library's levelled print: level 0 errors to 3 details.
void wmg_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One line of wpa_supplicant's SCAN_RESULTS (bssid, frequency, signal,
// flags, ssid, separated by tabs) in the scan-text form; false when the
// line has no signal to take.
bool wpa_scan_line(const std::string& line, std::string& out);
// One unsolicited wpa_supplicant message ("<3>CTRL-EVENT-...") as an event
// record; false for messages that are none of the states. wpa_supplicant
// reports connecting (2), connected to the AP (5) and disconnected (4);
// the address and the whole connection (3, 1) are the DHCP client's.
bool wpa_event_record(const std::string& message, wifi_event_record& record);
