// Simulator set-up shared by qrlo_sim and the tests that run the daemon's
// modules against simulated peers.
#pragma once

#include <string>
#include <vector>

struct sim_options {
    std::string root;
    int http_port = 8080;
    int ws_port = 8082;
    // Both servers listen here: loopback, so that a simulated device is
    // never reachable from the network of the PC it runs on.
    std::string listen = "127.0.0.1";
    double time_scale = 1.0;
    // Simulator commands run before the daemon starts ("mcu head 1").
    std::vector<std::string> before;
};

// Builds the scratch board, opens the event log, sets the board root, the
// command runner and the clock, starts the simulated peers and registers
// the standard-input commands. False (with a message) on failure.
bool sim_setup(const sim_options& opt);
