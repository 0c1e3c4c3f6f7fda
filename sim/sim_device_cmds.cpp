/*
 * Registers two commands. "state" prints the mode, button, carving, laser and status words from
 * core/fsm.h on one reply line. "fsm" turns one argument word into the matching state-machine
 * transition, and any other word, or none, returns the usage.
 */
#include "sim/sim_device_cmds.h"

#include <cstdio>

#include "core/fsm.h"
#include "sim/sim_commands.h"

void sim_register_device_commands() {
    sim_register_command("state", "state", [](const std::vector<std::string>&) {
        char buf[256];
        // The 256-byte buffer holds the whole line. snprintf would cut anything longer rather than
        // overflow.
        snprintf(buf, sizeof buf,
                 "sim: state mode=%d status_btn=%d status_carving=%d flags=0x%02X pkg_index=%u "
                 "all_count=%u send_state=%d door=%d focus=%d error=%d ota=%d",
                 get_cur_status(), status_btn.load(), status_carving.load(),
                 laser_info.flags.load(), laser_info.pkg_index.load(), laser_info.all_count.load(),
                 laser_info.send_state.load(), status_current_door.load(), g_status_focus.load(),
                 g_error_status.load(), status_ota.load());
        return std::string(buf);
    });
    sim_register_command(
        "fsm", "fsm ready|start|pause|resume|stop|idle", [](const std::vector<std::string>& args) {
            const std::string what = args.empty() ? "" : args[0];
            if (what == "ready") {
                ctrl_change_to_Ready();
            } else if (what == "start") {
                ctrl_change_to_start();
            } else if (what == "pause") {
                ctrl_change_to_Pause();
            } else if (what == "resume") {
                ctrl_change_to_Resume();
            } else if (what == "stop") {
                ctrl_change_to_stop();
            } else if (what == "idle") {
                control_change_status(MOTOR_CTRL_IDLE);
            } else {
                return std::string("sim: fsm ready|start|pause|resume|stop|idle");
            }
            // Flushes whatever the transition printed to standard output before the reply is
            // returned.
            fflush(stdout);
            return "sim: ok fsm " + what;
        });
}
