// A pseudo-terminal standing in for one of the board's UARTs: the
// simulator holds the master side, and `link` (for example DIR/dev/ttyS4)
// points at the slave device that the daemon opens.
#pragma once

#include <string>

struct sim_pty {
    int master = -1;
    // The simulator keeps the slave open too, so that the master never
    // reports a hang-up while the daemon has not opened it yet.
    int slave_keep = -1;
    std::string slave_name;
};

bool sim_pty_open(const std::string& link, sim_pty& pty);

// Text escapes of the simulator's commands: \n \r \t \\ \xNN.
std::string sim_unescape(const std::string& text);
// Printable form of bytes for the event log.
std::string sim_hex(const void* data, size_t n);
