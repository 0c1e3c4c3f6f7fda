#include "status/ws_server.h"

#include <cstdio>

#include "util/board.h"
#include "util/clock.h"

int init_network() { return 0; }
void thread_ws() {
    for (;;) sleep_s(3600);
}
int ws_listen_port() { return board_config().ws_port; }
void report_status(int id, int status) {
    printf("%s:%d-id:%d,status:%d\n", __func__, __LINE__, id, status);
}
void report_ws_status(const char*, size_t) {}
