// Process start-up, the daemon's threads, and SIGINT and SIGTERM.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

inline constexpr const char* k_log_file = "/overlay/work/logfile.txt";
inline constexpr const char* k_chunk_dir = "/overlay/work/tmp/";
inline constexpr const char* k_update_package = "/mnt/UDISK/update.tar.gz";
inline constexpr const char* k_system_image = "/mnt/UDISK/tina-r528-evb3hmi-ubi.swu";

// "Tue Sep 10 16:15:09 2024": when this daemon was built.
std::string build_time_text();

void setup_loggers();
// Logs the build-time line on "ratating_logger" and flushes it at once.
void log_build_time();
void clean_history_file();
void init_hw();
void sig_handler(int sig);
// SIGINT and SIGTERM, which end the daemon; blocking them in the calling
// thread blocks them in every thread it starts afterwards.
sigset_t stop_signals();
void block_stop_signals();

// Told once both servers listen, with the ports they listen on. Start-up
// calls it after the API server has started.
void set_startup_observer(std::function<void(int http_port, int ws_port)> observer);

// The daemon: start-up, then the wait for SIGINT.
int daemon_main();
