// The HTTP front end: raw bytes on a connection to the real API server,
// in this process. The server reads them, answers what it can and ends the
// connection; each input waits for that end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "api/http_server.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
http_server* server() {
    static http_server* s = [] {
        fuzz_board();
        http_server_options o;
        o.address = "127.0.0.1";
        o.worker_threads = 4;
        o.keep_alive = std::chrono::milliseconds(200);
        o.peer_timeout = std::chrono::milliseconds(200);
        o.memory_body_limit = 1 << 20;
        o.memory_total_limit = 4 << 20;
        auto* p = new http_server(o);
        if (p->start(0) != 0) abort();
        return p;
    }();
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int port = server()->port();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback runs out of ephemeral ports now and then under tens of
    // thousands of connections: that is the host, not the server.
    for (int tries = 0; connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++tries) {
        fprintf(stderr, "connect: %s\n", strerror(errno));
        if (tries == 100) abort();
        close(fd);
        usleep(10000);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // The server ends the connection: at the end of what it was sent, or
    // at the peer time-out of a request left unfinished.
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            if (recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        if (std::chrono::steady_clock::now() > until) abort();  // a hang
    }
    close(fd);
    return 0;
}
