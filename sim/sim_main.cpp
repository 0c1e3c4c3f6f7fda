// qrlo_sim: the whole device on a PC. It builds a scratch board under
// --root, starts the simulated peers, points the daemon's seams at them and
// runs the daemon's own start-up in this process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/startup.h"
#include "sim/sim.h"
#include "sim/sim_commands.h"

static void usage() {
    fprintf(stderr,
            "usage: qrlo_sim --root DIR [--http-port N] [--ws-port N] [--listen ADDR]\n"
            "                [--time-scale F] [--before COMMAND]...\n"
            "  Ports default to 8080 and 8082; 0 takes a free port. Both listen on\n"
            "  127.0.0.1 unless --listen gives another IPv4 address (0.0.0.0: all of\n"
            "  them, as on the board). Commands are read\n"
            "  from standard input (help lists them); its end or \"quit\" ends the\n"
            "  simulator, and so do SIGINT and SIGTERM. --before runs a command before the\n"
            "  daemon starts (for example \"mcu head 1\").\n");
}

int main(int argc, char** argv) {
    sim_options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--root") {
            opt.root = value();
        } else if (a == "--http-port") {
            opt.http_port = atoi(value().c_str());
        } else if (a == "--ws-port") {
            opt.ws_port = atoi(value().c_str());
        } else if (a == "--listen") {
            opt.listen = value();
        } else if (a == "--time-scale") {
            opt.time_scale = atof(value().c_str());
        } else if (a == "--before") {
            opt.before.push_back(value());
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (opt.root.empty() || !(opt.time_scale > 0.0)) {
        usage();
        return 2;
    }
    // Before the simulator's threads start: the daemon's main thread takes
    // SIGINT and SIGTERM with sigwait, and no other thread is interrupted.
    block_stop_signals();
    if (!sim_setup(opt)) return 1;
    std::thread(sim_command_loop).detach();
    return daemon_main();
}
