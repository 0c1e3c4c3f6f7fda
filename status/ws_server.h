// The status channel on port 8082: a WebSocket on "/websocket" to which the
// daemon pushes short JSON messages as the device moves, "/rest", and
// static files from the web directory. One io_context, run by the
// WebSocket thread, owns every connection; pushes from other threads are
// posted to it, so they are serialised with the event loop, delivered at
// once and in order. Each client has its own bounded send queue.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char* k_www_dir = "/overlay/work/www/";
// Client connections the status port holds at most.
inline constexpr int k_ws_max_clients = 64;

// Creates the web directory and the listener on the status port; 0.
int init_network();
// The WebSocket thread: runs the event loop for ever.
void thread_ws();
// The port the listener took (0 when it could not listen).
int ws_listen_port();
// {"info": {"action": status}, "type": ...} to the clients.
void report_status(int id, int status);
// Sends the text as one WebSocket text frame to the newest client and to
// the older ones that the walk reaches.
void report_ws_status(const char* data, size_t len);

// The address filter of the walk: a client on "192.168.42." or on the
// network of the interface's address `wlan_ip` ("error_ip" when it has none).
bool ws_address_accepted(const std::string& remote, const std::string& wlan_ip);
