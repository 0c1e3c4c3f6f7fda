#include "status/ws_server.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "api/routes.h"
#include "config/cfg_parse.h"
#include "util/board.h"
#include "util/fileutil.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A client that lets this much pile up unsent is dropped.
constexpr size_t k_send_queue_limit = 256 * 1024;
constexpr auto k_http_idle = std::chrono::seconds(60);
// Open client connections at most; a client message beyond the size
// closes its connection.
constexpr size_t k_max_clients = k_ws_max_clients;
constexpr size_t k_client_message_limit = 64 * 1024;
constexpr auto k_accept_backoff = std::chrono::milliseconds(100);

class connection;

// The connection manager: the listener and the open connections, newest
// first, the listener last. Touched only on the event loop.
struct manager {
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{
        net::make_work_guard(ioc)};
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_backoff{ioc};
    std::list<std::shared_ptr<connection>> conns;
    // The newest open connection: the first target of every push.
    std::shared_ptr<connection> ws_client_connection;
    std::string www_root;  // real path of the web directory
    int port = 0;
};

// Lives as long as the process: the event loop may still run while the
// process ends.
manager& mgr() {
    static manager* m = new manager;
    return *m;
}

std::string mime_type(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css"},                   {".js", "text/javascript"},
        {".json", "application/json"},          {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                  {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},               {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    for (const auto& [ext, type] : types) {
        size_t n = strlen(ext);
        if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
    }
    return "application/octet-stream";
}

// The file under the web directory that a request path names, or empty:
// no "..", no dotfiles, no directory listing, nothing outside it.
std::string static_file_for(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            decoded += static_cast<char>(strtol(path.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    if (decoded.empty() || decoded[0] != '/' || decoded.find('\0') != std::string::npos) return {};
    for (size_t start = 1; start <= decoded.size();) {
        size_t end = decoded.find('/', start);
        std::string segment = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!segment.empty() && segment[0] == '.') return {};
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::string& root = mgr().www_root;
    if (root.empty()) return {};
    std::string full = root + decoded;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        full += (full.back() == '/' ? "" : "/");
        full += "index.html";
    }
    char real[PATH_MAX];
    if (!realpath(full.c_str(), real)) return {};
    std::string r = real;
    if (r.compare(0, root.size() + 1, root + "/") != 0) return {};
    if (stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return r;
}

class connection : public std::enable_shared_from_this<connection> {
public:
    // The listener's entry in the list has no socket.
    connection() : remote_("0.0.0.0"), listener_(true) {}
    explicit connection(tcp::socket socket) : http_(std::move(socket)) {
        boost::system::error_code ec;
        // Pushes go out at once, never held back waiting for an ACK.
        http_->socket().set_option(tcp::no_delay(true), ec);
        auto ep = http_->socket().remote_endpoint(ec);
        remote_ = ec ? "0.0.0.0" : ep.address().to_string();
    }

    const std::string& remote() const { return remote_; }
    bool listener() const { return listener_; }
    bool websocket() const { return ws_.has_value(); }

    void start() { read_request(); }

    // Queues one text frame; a client that is not a WebSocket gets nothing.
    // A client whose upgrade is still being answered gets it once the
    // upgrade is complete: a write started before would fail, and end the
    // connection.
    void send(const std::shared_ptr<const std::string>& message) {
        if (!ws_ || closed_) return;
        queued_bytes_ += message->size();
        queue_.push_back(message);
        if (queued_bytes_ > k_send_queue_limit) {
            // A client that does not read must not hold up the others.
            printf("client %s dropped: %zu bytes unsent\n", remote_.c_str(), queued_bytes_);
            return close();
        }
        if (!writing_ && open_) write_next();
    }

    void close();

private:
    void read_request() {
        parser_.emplace();
        parser_->body_limit(64 * 1024);
        http_->expires_after(k_http_idle);
        http::async_read(*http_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->on_request();
        });
    }

    void on_request() {
        auto req = parser_->release();
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (path == "/websocket") {
            printf("%s:%d\n", "fn_ws", __LINE__);
            http_->expires_never();
            ws_.emplace(std::move(*http_));
            http_.reset();
            ws_->read_message_max(k_client_message_limit);
            ws_->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->close();
                self->open_ = true;
                self->ws_->text(true);
                self->read_frames();
                if (!self->queue_.empty()) self->write_next();
            });
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
        if (path == "/rest") {
            char body[64];
            snprintf(body, sizeof body, "{\"result\": %d}\n", 123);
            res->body() = body;
        } else if (std::string file = static_file_for(target); !file.empty() && read_whole_file(file, res->body())) {
            res->set(http::field::content_type, mime_type(file));
        } else {
            res->result(http::status::not_found);
            res->set(http::field::content_type, "text/plain");
            res->body() = "Not found\n";
        }
        res->keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res->content_length(res->body().size());
            res->body().clear();
        } else {
            res->prepare_payload();
        }
        http::async_write(*http_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            if (ec || !res->keep_alive()) return self->close();
            self->read_request();
        });
    }

    // Messages from the client change nothing; reading keeps the control
    // frames flowing and tells when the client goes.
    void read_frames() {
        ws_->async_read(frame_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->frame_.consume(self->frame_.size());
            self->read_frames();
        });
    }

    void write_next() {
        if (queue_.empty() || closed_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        auto message = queue_.front();
        ws_->async_write(net::buffer(*message), [self = shared_from_this(), message](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->queued_bytes_ -= message->size();
            self->queue_.pop_front();
            self->write_next();
        });
    }

    std::optional<beast::tcp_stream> http_;
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer frame_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool open_ = false;  // the upgrade is complete
    bool closed_ = false;
    std::string remote_;
    bool listener_ = false;
};

// The connection leaves the list; the first target of the pushes passes to
// the newest connection still open (the listener at last).
void connection::close() {
    if (closed_) return;
    closed_ = true;
    printf("connection closed ip:%s\n", remote_.c_str());
    beast::error_code ec;
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
    if (http_) http_->socket().close(ec);
    auto& m = mgr();
    m.conns.remove(shared_from_this());
    if (m.ws_client_connection.get() == this) {
        m.ws_client_connection = m.conns.empty() ? nullptr : m.conns.front();
    }
}

void opened(const std::shared_ptr<connection>& c) {
    auto& m = mgr();
    m.conns.push_front(c);
    m.ws_client_connection = c;
    printf("new ip raw:%s client:%s\n", c->remote().c_str(), c->remote().c_str());
}

// Room for one more client: at the cap the oldest connection that is not
// a WebSocket goes; false when every client is a WebSocket.
bool make_room() {
    auto& m = mgr();
    size_t clients = 0;
    for (const auto& c : m.conns) clients += !c->listener();
    if (clients < k_max_clients) return true;
    for (auto it = m.conns.rbegin(); it != m.conns.rend(); ++it) {
        if (!(*it)->listener() && !(*it)->websocket()) {
            auto oldest = *it;
            oldest->close();
            return true;
        }
    }
    return false;
}

void do_accept() {
    mgr().acceptor.async_accept([](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors: wait for connections to end instead of
            // spinning on the listener.
            fprintf(stderr, "status channel: accept: %s\n", ec.message().c_str());
            mgr().accept_backoff.expires_after(k_accept_backoff);
            mgr().accept_backoff.async_wait([](beast::error_code wait_ec) {
                if (wait_ec != net::error::operation_aborted) do_accept();
            });
            return;
        }
        if (make_room()) {
            auto c = std::make_shared<connection>(std::move(socket));
            opened(c);
            c->start();
        } else {
            beast::error_code ignored;
            socket.close(ignored);
        }
        do_accept();
    });
}

// The push walk, on the event loop: from the newest connection down to the
// listener. A client on neither accepted network is skipped, never written
// to, and does not keep the message from the clients after it.
void push_walk(const std::shared_ptr<const std::string>& message) {
    auto& m = mgr();
    if (!m.ws_client_connection) {
        printf("%s[%d] ws_client_connection is null\n", "report_ws_status", __LINE__);
        return;
    }
    std::string r = m.ws_client_connection->remote();
    const std::string wlan_ip = cfg_parse().get_wlan0_ip();
    if (m.ws_client_connection->listener()) {
        printf("%s no remote device connect!0\n", r.c_str());
        return;
    }
    auto it = std::find(m.conns.begin(), m.conns.end(), m.ws_client_connection);
    while (it != m.conns.end()) {
        auto c = *it;
        auto next = std::next(it);  // stays valid if send() drops c
        if (ws_address_accepted(c->remote(), wlan_ip)) {
            printf("client ip:%s\n", c->remote().c_str());
            c->send(message);
        } else {
            printf("error ip :%s\n", c->remote().c_str());
        }
        if (next == m.conns.end()) {
            printf("mg_connection mg end!\n");
            return;
        }
        r = (*next)->remote();
        if ((*next)->listener()) {
            printf("%s no remote device connect!1\n", r.c_str());
            return;
        }
        printf("mg connect next ip:%s\n", r.c_str());
        it = next;
    }
}

}  // namespace

bool ws_address_accepted(const std::string& remote, const std::string& wlan_ip) {
    if (remote.rfind("192.168.42.", 0) == 0) return true;
    if (wlan_ip == "error_ip" || wlan_ip.empty()) return false;
    size_t dot = wlan_ip.rfind('.');
    if (dot == std::string::npos) return false;
    std::string prefix = wlan_ip.substr(0, dot + 1);
    return remote.rfind(prefix, 0) == 0;
}

int init_network() {
    auto& m = mgr();
    const std::string www = board_path(k_www_dir);
    dir_detect(www);
    char real[PATH_MAX];
    m.www_root = realpath(www.c_str(), real) ? real : "";

    beast::error_code ec;
    auto address = net::ip::make_address(board_config().listen_address, ec);
    tcp::endpoint ep(ec ? net::ip::address(net::ip::address_v4::any()) : address,
                     static_cast<unsigned short>(board_config().ws_port));
    ec = {};
    m.acceptor.open(ep.protocol(), ec);
    if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(ep, ec);
    if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        fprintf(stderr, "status channel: port %d: %s\n", board_config().ws_port, ec.message().c_str());
        m.acceptor.close(ec);
        return 0;
    }
    m.port = m.acceptor.local_endpoint().port();
    opened(std::make_shared<connection>());  // the listener, oldest of all
    do_accept();
    return 0;
}

void thread_ws() {
    for (;;) {
        try {
            mgr().ioc.run();
        } catch (const std::exception& e) {
            // A handler's failure costs at most its connection.
            fprintf(stderr, "status channel: %s\n", e.what());
        }
        mgr().ioc.restart();
    }
}

int ws_listen_port() { return mgr().port; }

void report_status(int id, int status) {
    printf("%s:%d-id:%d,status:%d\n", __func__, __LINE__, id, status);
    Json::Value message(Json::objectValue);
    message["info"]["action"] = status;
    static const char* const types[] = {"control", "cap", "error", nullptr, "focus"};
    if (id >= 0 && id <= 4 && types[id]) message["type"] = types[id];
    std::string text = json_write(message);
    report_ws_status(text.data(), text.size());
}

void report_ws_status(const char* data, size_t len) {
    auto message = std::make_shared<const std::string>(data, len);
    net::post(mgr().ioc, [message] { push_walk(message); });
}
