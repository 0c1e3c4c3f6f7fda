#include "status/ws_server.h"

#include "util/board.h"
#include "util/clock.h"

int init_network() { return 0; }
void thread_ws() {
    for (;;) sleep_s(3600);
}
int ws_listen_port() { return board_config().ws_port; }
void report_status(int, int) {}
void report_ws_status(const char*, size_t) {}
