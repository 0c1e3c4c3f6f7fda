// The WebSocket status channel on port 8082.
#pragma once

#include <cstddef>

int init_network();
void thread_ws();
int ws_listen_port();
void report_status(int id, int status);
void report_ws_status(const char* data, size_t len);
