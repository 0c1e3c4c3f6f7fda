/*
 * Keeps the board root and settings in globals; board_path prefixes the root to a device path by
 * plain concatenation.
 */
#include "util/board.h"

namespace {
std::string g_board_root;
board_settings g_board_settings;
}  // namespace

// Trailing slashes go and "/" becomes empty, so root "/tmp/sim/" with "/dev/ttyS4" gives
// "/tmp/sim/dev/ttyS4", never a doubled slash.
void set_board_root(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    g_board_root = std::move(root);
}

const std::string& board_root() { return g_board_root; }

std::string board_path(std::string_view device_path) {
    std::string out;
    out.reserve(g_board_root.size() + device_path.size());
    out += g_board_root;
    out += device_path;
    return out;
}

board_settings& board_config() { return g_board_settings; }
