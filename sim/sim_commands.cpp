/*
 * Keeps a registry of named commands behind g_cmd_mtx. sim_run_command_line splits a line on
 * whitespace, logs it as a "stdin" event and runs the handler named by its first word.
 * sim_command_loop feeds it standard input line by line and ends the process on "quit" or end of
 * input.
 */
#include "sim/sim_commands.h"

#include <pthread.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "sim/sim_events.h"

namespace {
struct entry {
    std::string usage;
    sim_command_handler handler;
};
std::mutex g_cmd_mtx;
std::map<std::string, entry>& commands() {
    // A function-local static is built on first use, so registering from another file's
    // initialisation never sees an unconstructed map.
    static std::map<std::string, entry> m;
    return m;
}
}  // namespace

void sim_register_command(const std::string& name, const std::string& usage,
                          sim_command_handler handler) {
    std::lock_guard<std::mutex> lk(g_cmd_mtx);
    // Registering a name again replaces its usage and handler.
    commands()[name] = {usage, std::move(handler)};
}

std::string sim_run_command_line(const std::string& line) {
    std::stringstream ss(line);
    std::vector<std::string> words;
    std::string w;
    while (ss >> w) words.push_back(w);
    // Blank or whitespace-only lines produce no event and no reply.
    if (words.empty()) return "";

    Json::Value ev = sim_event_object("stdin");
    ev["line"] = line;
    sim_event(ev);

    if (words[0] == "help") {
        std::string out;
        std::lock_guard<std::mutex> lk(g_cmd_mtx);
        // The usages are listed in command-name order, because std::map is sorted.
        for (const auto& [name, e] : commands()) out += "  " + e.usage + "\n";
        out += "  quit";
        return out;
    }
    sim_command_handler handler;
    {
        std::lock_guard<std::mutex> lk(g_cmd_mtx);
        auto it = commands().find(words[0]);
        if (it == commands().end()) return "sim: unknown command '" + words[0] + "' (try help)";
        // The handler is copied out so that it runs after the registry lock is released. It can
        // take its own locks and run for a long time.
        handler = it->second.handler;
    }
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::string reply = handler(args);
    return reply.empty() ? "sim: ok " + words[0] : reply;
}

void sim_command_loop() {
    pthread_setname_np(pthread_self(), "sim_stdin");
    std::string line;
    while (std::getline(std::cin, line)) {
        // A trailing CR is stripped so that CRLF input still matches.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "quit") break;
        std::string reply = sim_run_command_line(line);
        if (!reply.empty()) {
            // Replies go to standard error: standard output carries the
            // daemon's own traces and the ready line.
            std::cerr << reply << std::endl;
        }
    }
    sim_event(sim_event_object("quit"));
    fflush(stdout);
    // _exit skips static destructors and atexit handlers, so standard output is flushed by hand
    // first.
    _exit(0);
}
