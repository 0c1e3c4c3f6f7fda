/*
 * Runs external commands and captures their standard output up to a byte limit. run_command goes
 * through a replaceable global command_runner, by default /bin/sh -c; run_argv spawns directly,
 * searching PATH. Both end in spawn_and_collect, which waits for the child.
 */
#include "util/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

extern char** environ;

namespace {

std::mutex g_runner_mtx;
std::shared_ptr<command_runner> g_runner = std::make_shared<shell_command_runner>();

command_result spawn_and_collect(const char* path, char* const argv[], bool search_path,
                                 size_t max_output) {
    command_result res;
    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the copy dup2 puts on its stdout;
    // stderr stays the daemon's.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return res;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);

    pid_t pid = -1;
    int rc = search_path ? posix_spawnp(&pid, path, &actions, nullptr, argv, environ)
                         : posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before reading, or read would never see end of file.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return res;
    }
    res.started = true;

    char buf[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit output is still read and dropped, so the child never blocks on a full
        // pipe.
        size_t room = max_output > res.output.size() ? max_output - res.output.size() : 0;
        if (room > 0) res.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    close(pipefd[0]);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports -1.
    res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return res;
}

}  // namespace

command_result shell_command_runner::run(const std::string& command, size_t max_output) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    return spawn_and_collect("/bin/sh", const_cast<char* const*>(argv), false, max_output);
}

command_result run_argv(const std::vector<std::string>& args, size_t max_output) {
    if (args.empty()) return {};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return spawn_and_collect(argv[0], argv.data(), true, max_output);
}

void set_command_runner(std::shared_ptr<command_runner> runner) {
    std::lock_guard<std::mutex> lk(g_runner_mtx);
    g_runner = runner ? std::move(runner) : std::make_shared<shell_command_runner>();
}

command_result run_command(const std::string& command, size_t max_output) {
    std::shared_ptr<command_runner> runner;
    {
        std::lock_guard<std::mutex> lk(g_runner_mtx);
        // Copied under the lock and run outside it: a long command holds no lock, and a concurrent
        // replacement cannot free the runner in use.
        runner = g_runner;
    }
    return runner->run(command, max_output);
}
