// The simulator's command runner: records every command in the event log
// and runs only file commands (tar, cp, rm, sync) whose every path lies
// inside the scratch root, without a shell. Everything else (reboot,
// killall, wpa_supplicant, udhcpc, the update script, ...) is recorded and
// not run.
#pragma once

#include <string>
#include <vector>

#include "util/runner.h"

class sim_command_runner : public command_runner {
public:
    explicit sim_command_runner(std::string root);
    command_result run(const std::string& command, size_t max_output) override;

    // Splits and checks a command line; on success fills the argument lists
    // to run (one per ';'-separated command) and returns true.
    bool plan(const std::string& command, std::vector<std::vector<std::string>>& argvs,
              std::string& reason) const;

private:
    bool inside_root(const std::string& path) const;
    std::string root_;  // real path of the scratch root
};
