// The API server on port 8080.
#pragma once

#include <memory>

class http_server {
public:
    http_server();
    ~http_server();
    // Starts listening; 0 on success.
    int start(int port);
    void stop();
    // The port it listens on (the chosen one when started with 0).
    int port() const;

private:
    int port_ = 0;
};
