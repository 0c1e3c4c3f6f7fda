/*
 * Prepares the simulator before the daemon starts: it creates and resolves the root, builds the
 * scratch board, copies the status page and opens the event log, then points the board's paths,
 * command runner, clock scale and network settings at the simulated environment. It then starts
 * the simulated peers, registers commands, starts the clock, runs the options' before-commands and
 * logs a start event. A failed required step prints to stderr and returns false without running
 * the steps after it.
 */
#include "sim/sim.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "core/startup.h"
#include "sim/sim_board.h"
#include "sim/sim_camera.h"
#include "sim/sim_clock.h"
#include "sim/sim_commands.h"
#include "sim/sim_device_cmds.h"
#include "sim/sim_io.h"
#include "sim/sim_lightburn.h"
#include "sim/sim_mcu.h"
#include "sim/sim_events.h"
#include "sim/sim_runner.h"
#include "sim/sim_wifi.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/runner.h"

bool sim_setup(const sim_options& opt) {
    if (!sim_mkdirs(opt.root)) {
        fprintf(stderr, "qrlo_sim: cannot create %s\n", opt.root.c_str());
        return false;
    }
    char buf[PATH_MAX];
    // The root is resolved to an absolute path when realpath succeeds, so a root written as
    // "/tmp/.." is caught as "/" too.
    std::string root = realpath(opt.root.c_str(), buf) ? buf : opt.root;
    if (root == "/") {
        fprintf(stderr, "qrlo_sim: the root must not be /\n");
        return false;
    }
    // Only a warning: the simulator goes on without the status page.
    if (!sim_install_web(root)) fprintf(stderr, "qrlo_sim: the status page could not be copied\n");
    if (!sim_build_board(root) || !sim_io_build(root)) {
        fprintf(stderr, "qrlo_sim: cannot build the scratch board under %s\n", root.c_str());
        return false;
    }
    if (!sim_events_open(root + "/sim/events.jsonl")) {
        fprintf(stderr, "qrlo_sim: cannot open the event log\n");
        return false;
    }
    // Traces are read line by line by whoever drives the simulator.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    set_board_root(root);
    set_command_runner(std::make_shared<sim_command_runner>(root));
    set_time_scale(opt.time_scale);
    board_config().http_port = opt.http_port;
    board_config().ws_port = opt.ws_port;
    board_config().listen_address = opt.listen;
    // Interface queries go to loopback, which every host has.
    board_config().wlan_ifname = "lo";

    // Runs once the daemon's servers listen; it records a ready event and prints a line a driver
    // can wait for.
    set_startup_observer([](int http_port, int ws_port) {
        Json::Value ev = sim_event_object("ready");
        ev["http"] = http_port;
        ev["ws"] = ws_port;
        sim_event(ev);
        // On a line of its own: the daemon's threads may be half-way through
        // a line of their own trace.
        printf("\nready http=%d ws=%d\n", http_port, ws_port);
        fflush(stdout);
    });

    if (!sim_mcu_start(root) || !sim_lightburn_start(root) || !sim_io_start(root)) {
        fprintf(stderr, "qrlo_sim: cannot create the UART ptys\n");
        return false;
    }
    if (!sim_wifi_start(root)) {
        fprintf(stderr, "qrlo_sim: cannot create the Wi-Fi supplicant\n");
        return false;
    }
    if (!sim_camera_start(root)) {
        fprintf(stderr, "qrlo_sim: cannot create the camera\n");
        return false;
    }
    sim_register_device_commands();
    sim_clock_start();
    // Each reply goes to stderr, keeping stdout for the trace.
    for (const auto& line : opt.before) {
        std::string reply = sim_run_command_line(line);
        fprintf(stderr, "%s\n", reply.c_str());
    }

    Json::Value ev = sim_event_object("start");
    ev["root"] = root;
    ev["time_scale"] = opt.time_scale;
    sim_event(ev);
    return true;
}
