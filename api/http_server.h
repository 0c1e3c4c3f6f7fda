// The API server on port 8080 (all IPv4 addresses): Asio I/O threads read
// and parse requests with Beast, a bounded pool of worker threads runs the
// dispatcher and the route handlers, which may block for seconds. Idle
// keep-alive connections hold no thread; they close after 60 s.
#pragma once

#include <memory>

class http_server {
public:
    explicit http_server(int worker_threads = 20);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Starts listening; 0 on success, -1 when the port cannot be bound.
    int start(int port);
    void stop();
    // The port it listens on (the chosen one when started with 0).
    int port() const;

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};
