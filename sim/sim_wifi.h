// The simulated wpa_supplicant: its control interface, a Unix datagram
// socket at DIR/etc/wifi/sockets/wlan0, speaks the supplicant's protocol
// (PING, ATTACH, DETACH, SCAN, SCAN_RESULTS and unsolicited "<N>" events to
// the attached clients), so that the board's Wi-Fi back end is the code
// under test. Commands: wifi scan FILE (the SCAN_RESULTS text, header
// included), wifi fail (scans fail), wifi delay MS (how long a scan takes),
// wifi event N TEXT (the event "<N>TEXT" to the attached clients).
#pragma once

#include <string>

bool sim_wifi_start(const std::string& root);
