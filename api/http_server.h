// The API server on port 8080: Asio I/O threads read and parse requests
// with Beast, a bounded pool of worker threads runs the dispatcher and the
// route handlers, which may block for seconds, and a small pool of file
// threads writes upload bodies to their files, so that a slow flash never
// holds up the I/O threads. Idle keep-alive connections hold no thread;
// they close after the keep-alive time. A body is timed by its progress:
// only a stall of the peer time-out ends it. Replies have the same write
// deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct http_server_options {
    int worker_threads = 20;
    // "0.0.0.0" on the board; loopback in the simulator and the tests.
    std::string address = "0.0.0.0";
    int max_connections = 2000;
    std::chrono::milliseconds keep_alive{60000};
    std::chrono::milliseconds peer_timeout{10000};
    // A body kept in memory (JSON, form data, raw MCU bytes) may be this
    // large, and all of them together this large; beyond it the reply is
    // 413 and the connection closes.
    uint64_t memory_body_limit = 64ull * 1024 * 1024;
    uint64_t memory_total_limit = 128ull * 1024 * 1024;
};

class http_server {
public:
    explicit http_server(int worker_threads = 20);
    explicit http_server(const http_server_options& options);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Starts listening; 0 on success, -1 when the port cannot be bound.
    int start(int port);
    void stop();
    // The port it listens on (the chosen one when started with 0).
    int port() const;
    // Open connections, and bytes of bodies held in memory right now.
    int connections() const;
    uint64_t memory_in_use() const;
    // Accepts that failed (no descriptor left, for example) since start.
    uint64_t accept_failures() const;

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};

// The process's open-file limit, raised to its hard limit; the servers'
// connection caps stay below what it returns.
long raise_open_file_limit();
