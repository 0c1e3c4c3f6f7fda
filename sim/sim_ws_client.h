// A small WebSocket client for tests and benchmarks (loopback).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class ws_client {
public:
    // Connects to 127.0.0.1:port and upgrades on `path`; `from` is a
    // loopback address to connect from (127.0.1.5 stands for a client on
    // a foreign network).
    explicit ws_client(int port, const std::string& path = "/websocket", const std::string& from = {});
    ~ws_client();
    ws_client(const ws_client&) = delete;
    ws_client& operator=(const ws_client&) = delete;

    bool connected() const;
    // The next text message, or nothing when none came in time (or the
    // connection ended).
    std::optional<std::string> read(std::chrono::milliseconds timeout);
    void send_text(const std::string& text);
    void close();
    // Why the connection ended (empty while it is open).
    std::string error() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
