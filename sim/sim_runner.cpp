/*
 * Checks a command line against an allowlist of file commands and runs what passes without a
 * shell, logging every line as an event first. plan splits the line on ';' and whitespace, and
 * rejects shell metacharacters, relative paths and paths that resolve outside the scratch root,
 * expanding glob patterns and checking each match. run then hands each argument list to run_argv.
 * A rejected line is only logged, and is reported to the caller as a silent success.
 */
#include "sim/sim_runner.h"

#include <glob.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <set>
#include <sstream>

#include "sim/sim_events.h"

namespace {

// Only these may be the first word of a command; any other first word makes plan reject the whole
// line.
const std::set<std::string> k_allowed = {"tar", "cp", "rm", "sync"};

// Characters that would make the shell do more than run one plain command.
bool has_shell_syntax(const std::string& s) {
    for (char c : s) {
        // strchr also matches the string's terminator, so an embedded NUL byte counts as shell
        // syntax too.
        if (strchr("|&<>`$(){}\\'\"\n\r", c)) return true;
    }
    return false;
}

// Resolves the path, or for a missing path resolves its parent and appends the last component: a
// missing /scratch/new.tar gives realpath(/scratch) + /new.tar. A missing top-level path like /new
// yields empty, which callers treat as outside.
std::string real_or_parent(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    // Not there yet (a copy's target): resolve its directory.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string parent = path.substr(0, slash);
    if (!realpath(parent.c_str(), buf)) return {};
    return std::string(buf) + path.substr(slash);
}

}  // namespace

sim_command_runner::sim_command_runner(std::string root) {
    char buf[PATH_MAX];
    root_ = realpath(root.c_str(), buf) ? buf : root;
}

bool sim_command_runner::inside_root(const std::string& path) const {
    // An empty root or '/' would contain every path, so both reject all of them.
    if (root_.empty() || root_ == "/") return false;
    bool dotdot = path.find("/../") != std::string::npos ||
                  (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
    if (dotdot) return false;
    std::string real = real_or_parent(path);
    if (real.empty()) return false;
    // The trailing '/' in the prefix keeps a sibling such as /scratch2 from matching a root of
    // /scratch.
    return real == root_ || real.compare(0, root_.size() + 1, root_ + "/") == 0;
}

bool sim_command_runner::plan(const std::string& command,
                              std::vector<std::vector<std::string>>& argvs,
                              std::string& reason) const {
    argvs.clear();
    if (has_shell_syntax(command)) {
        reason = "shell syntax";
        return false;
    }
    std::stringstream whole(command);
    std::string part;
    while (std::getline(whole, part, ';')) {
        std::stringstream words(part);
        std::vector<std::string> argv;
        std::string w;
        while (words >> w) {
            if (argv.empty()) {
                if (!k_allowed.count(w)) {
                    reason = "not a file command: " + w;
                    return false;
                }
                argv.push_back(w);
                continue;
            }
            if (w[0] == '-') {
                argv.push_back(w);
                continue;
            }
            if (w[0] != '/') {
                reason = "relative path: " + w;
                return false;
            }
            if (w.find_first_of("*?[") != std::string::npos) {
                glob_t g{};
                // With no flags, a pattern that matches nothing yields GLOB_NOMATCH and adds no
                // word, which is why run skips commands left without operands.
                if (glob(w.c_str(), 0, nullptr, &g) == 0) {
                    for (size_t i = 0; i < g.gl_pathc; ++i) {
                        std::string m = g.gl_pathv[i];
                        if (!inside_root(m)) {
                            globfree(&g);
                            reason = "outside the scratch root: " + m;
                            return false;
                        }
                        argv.push_back(m);
                    }
                }
                globfree(&g);
                continue;
            }
            if (!inside_root(w)) {
                reason = "outside the scratch root: " + w;
                return false;
            }
            argv.push_back(w);
        }
        if (!argv.empty()) argvs.push_back(std::move(argv));
    }
    if (argvs.empty()) {
        reason = "empty command";
        return false;
    }
    return true;
}

command_result sim_command_runner::run(const std::string& command, size_t max_output) {
    std::vector<std::vector<std::string>> argvs;
    std::string reason;
    bool ok = plan(command, argvs, reason);

    Json::Value ev = sim_event_object("command");
    ev["cmd"] = command;
    ev["ran"] = ok;
    if (!ok) ev["reason"] = reason;
    sim_event(ev);

    command_result res;
    if (!ok) {
        // Recorded, not run: it behaves as a command that ran and printed nothing.
        res.started = true;
        res.status = 0;
        return res;
    }
    res.started = true;
    res.status = 0;
    for (const auto& argv : argvs) {
        // A bare "rm -rf" whose pattern matched nothing has nothing to do.
        bool has_operand = false;
        for (size_t i = 1; i < argv.size(); ++i) has_operand |= argv[i][0] != '-';
        if (!has_operand && argv[0] != "sync") continue;
        // Passes on the output budget that is left: with max_output 100 and 30 bytes already
        // gathered, this command may add 70; once the budget is used up it gets 0.
        command_result r = run_argv(argv, max_output > res.output.size() ? max_output - res.output.size() : 0);
        res.output += r.output;
        if (!r.started) res.started = false;
        // The result carries the last command's status, and started stays false once any command
        // failed to start.
        res.status = r.status;
    }
    return res;
}
