// Command runner: every external program the daemon starts goes through
// run_command(). On the board it is "/bin/sh -c"; the simulator installs a
// runner that records commands and refuses anything that could act on the
// host.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct command_result {
    bool started = false;  // false when the command could not be started
    int status = -1;       // exit status, -1 when it did not exit normally
    std::string output;    // at most the asked-for number of bytes of its output
};

class command_runner {
public:
    virtual ~command_runner() = default;
    // Runs the command line, keeps at most max_output bytes of its standard
    // output (the rest is read and dropped) and waits for it to end.
    virtual command_result run(const std::string& command, size_t max_output) = 0;
};

// The board's runner: the command line goes to /bin/sh -c.
class shell_command_runner : public command_runner {
public:
    command_result run(const std::string& command, size_t max_output) override;
};

// Runs argv[0] (searched in PATH) with the given arguments, no shell;
// output handling as command_runner::run.
command_result run_argv(const std::vector<std::string>& argv, size_t max_output);

void set_command_runner(std::shared_ptr<command_runner> runner);
command_result run_command(const std::string& command, size_t max_output = 0);
