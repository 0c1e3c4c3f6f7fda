/*
 * Opens a pseudo-terminal whose slave side is reachable through a symlink at a fixed path, and
 * supplies two text helpers: one turns backslash escapes into raw bytes, the other prints bytes as
 * spaced hex.
 */
#include "sim/sim_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

bool sim_pty_open(const std::string& link, sim_pty& pty) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        if (m >= 0) close(m);
        return false;
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return false;
    }
    // The slave is opened here and kept in the pty alongside the master.
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        close(m);
        return false;
    }
    // An existing link is removed first because symlink fails on an existing path; unlink's result
    // is ignored, so a missing path is fine.
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        close(s);
        close(m);
        return false;
    }
    pty.master = m;
    pty.slave_keep = s;
    pty.slave_name = name;
    return true;
}

std::string sim_unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A lone trailing backslash is copied unchanged.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case '\\': out += '\\'; break;
            case 'x':
                // Needs two characters after x; with fewer, as in "\x4", the "\x" is dropped and
                // "4" is copied.
                if (i + 2 < text.size()) {
                    out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            // Unknown escapes keep both the backslash and the character.
            default: out += '\\'; out += e; break;
        }
    }
    return out;
}

std::string sim_hex(const void* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(n * 3);
    // Each byte gives two uppercase digits, with single spaces between bytes, so {0x0A, 0xFF}
    // gives "0A FF".
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
