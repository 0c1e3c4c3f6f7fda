// What every fuzz target shares: a scratch board that stands in for the
// device's file system, the simulator's command runner (nothing runs on
// the host), no waiting, and a status channel whose event loop runs, so
// that pushes do not pile up.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sim/sim_board.h"
#include "sim/sim_driver.h"
#include "sim/sim_events.h"
#include "sim/sim_io.h"
#include "sim/sim_runner.h"
#include "mcu/serial.h"
#include "status/ws_server.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/runner.h"

inline const std::string& fuzz_board() {
    static const std::string root = [] {
        static scratch_dir dir("qrlo_fuzz");
        sim_build_board(dir.path());
        sim_io_build(dir.path());
        sim_events_open("/dev/null");
        set_board_root(dir.path());
        set_command_runner(std::make_shared<sim_command_runner>(dir.path()));
        set_time_scale(1e-9);
        // Whatever goes to the MCU is dropped.
        fd_serial_mcu = open("/dev/null", O_WRONLY | O_CLOEXEC);
        board_config().ws_port = 0;
        board_config().listen_address = "127.0.0.1";
        init_network();
        std::thread(thread_ws).detach();
        // The daemon's trace lines would drown libFuzzer's own.
        if (!getenv("QRLO_FUZZ_TRACE")) (void)!freopen("/dev/null", "w", stdout);
        return dir.path();
    }();
    return root;
}
