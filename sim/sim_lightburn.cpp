/*
 * Plays the LightBurn end of the second UART through a pseudo-terminal. sim_lightburn_start opens
 * the pty under the root, starts a detached reader that logs each chunk the daemon writes as a
 * lightburn_rx event, and registers an "lbn" command that writes unescaped text to the master and
 * logs it as lightburn_tx.
 */
#include "sim/sim_lightburn.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "mcu/serial.h"
#include "sim/sim_commands.h"
#include "sim/sim_events.h"
#include "sim/sim_pty.h"

namespace {
sim_pty g_lbn_pty;

void lbn_rx_loop() {
    pthread_setname_np(pthread_self(), "sim_lbn_rx");
    char buf[4096];
    for (;;) {
        ssize_t n = read(g_lbn_pty.master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and errors are retried after 5 ms rather than ending the thread, so the
        // reader survives the other side being closed.
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Json::Value ev = sim_event_object("lightburn_rx");
        ev["len"] = static_cast<Json::Int>(n);
        ev["hex"] = sim_hex(buf, static_cast<size_t>(n));
        // Events follow read boundaries, not lines, so one message may be split across several
        // events.
        ev["text"] = std::string(buf, static_cast<size_t>(n));
        sim_event(ev);
    }
}
}  // namespace

bool sim_lightburn_start(const std::string& root) {
    if (!sim_pty_open(root + k_lightburn_uart, g_lbn_pty)) return false;
    std::thread(lbn_rx_loop).detach();
    sim_register_command("lbn", "lbn send TEXT", [](const std::vector<std::string>& args) {
        if (args.empty() || args[0] != "send") return std::string("sim: lbn send TEXT");
        std::string text;
        // The words after "send" are joined with single spaces, so runs of spaces in the typed
        // command are collapsed.
        for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
        text = sim_unescape(text);
        ssize_t n = write(g_lbn_pty.master, text.data(), text.size());
        (void)n;
        Json::Value ev = sim_event_object("lightburn_tx");
        ev["text"] = text;
        sim_event(ev);
        return std::string("sim: ok lbn send");
    });
    return true;
}
