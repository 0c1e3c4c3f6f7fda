#include "api/http_server.h"

http_server::http_server() = default;
http_server::~http_server() = default;
int http_server::start(int port) {
    port_ = port;
    return 0;
}
void http_server::stop() {}
int http_server::port() const { return port_; }
