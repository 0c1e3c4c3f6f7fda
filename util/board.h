// Board root: every absolute path the daemon touches is written as the
// device knows it and resolved here. The root is empty on the board; the
// simulator points it at a scratch directory.
#pragma once

#include <string>
#include <string_view>

void set_board_root(std::string root);
const std::string& board_root();

// Prefixes the board root to an absolute device path ("/dev/ttyS4").
std::string board_path(std::string_view device_path);

// Board settings that differ between the board and the simulator. The
// daemon reads them; nothing but the simulator and tests changes them.
struct board_settings {
    int http_port = 8080;
    int ws_port = 8082;
    // Both servers listen here: all IPv4 addresses on the board.
    std::string listen_address = "0.0.0.0";
    std::string wlan_ifname = "wlan0";  // the interface the daemon calls wlan0
};
board_settings& board_config();
