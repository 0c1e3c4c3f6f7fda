/*
 * Drives a Beast WebSocket stream on its own io_context, which runs only inside read, so every
 * call is synchronous from the caller's side. The constructor connects and handshakes at once.
 * read keeps one asynchronous read pending and pumps the context until a message lands in the
 * ready queue, the connection fails or the timeout passes. close shuts the socket without sending
 * a WebSocket close frame.
 */
#include "sim/sim_ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct ws_client::impl {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    bool ok = false;
    bool reading = false;
    std::string error;
    std::deque<std::string> ready;
};

ws_client::ws_client(int port, const std::string& path, const std::string& from)
    : impl_(std::make_unique<impl>()) {
    beast::error_code ec;
    if (!from.empty()) {
        auto& s = impl_->ws.next_layer();
        s.open(tcp::v4(), ec);
        // Port 0 lets the system choose the local port; only the source address is fixed.
        if (!ec) s.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
    }
    if (!ec) impl_->ws.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) impl_->ws.handshake("127.0.0.1", path, ec);
    impl_->ok = !ec;
    if (ec) impl_->error = ec.message();
}

ws_client::~ws_client() { close(); }

bool ws_client::connected() const { return impl_->ok; }

std::optional<std::string> ws_client::read(std::chrono::milliseconds timeout) {
    if (!impl_->ok) return std::nullopt;
    // One read stays pending across calls: a call that times out leaves it
    // running for the next one.
    if (!impl_->reading) {
        impl_->reading = true;
        impl_->ws.async_read(impl_->buffer, [this](beast::error_code ec, size_t) {
            impl_->reading = false;
            if (ec) {
                impl_->ok = false;
                impl_->error = ec.message();
                return;
            }
            // Copies the whole frame out and empties the buffer so the next read starts clean.
            impl_->ready.push_back(beast::buffers_to_string(impl_->buffer.data()));
            impl_->buffer.consume(impl_->buffer.size());
        });
    }
    // Once an earlier run returned for lack of work, the context counts as stopped; restart lets
    // it run handlers again.
    impl_->ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->ready.empty() && impl_->ok && std::chrono::steady_clock::now() < deadline) {
        impl_->ioc.run_one_until(deadline);
    }
    if (impl_->ready.empty()) return std::nullopt;
    std::string m = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return m;
}

void ws_client::send_text(const std::string& text) {
    if (!impl_->ok) return;
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(net::buffer(text), ec);
}

std::string ws_client::error() const { return impl_->error; }

void ws_client::close() {
    // A connection that has already ended keeps its error text; otherwise this marks it ended
    // before closing the socket.
    if (!impl_->ok) return;
    impl_->ok = false;
    impl_->error = "closed by the client";
    beast::error_code ec;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
}
