/*
 * Serves HTTP with Boost.Beast: do_accept gives each connection its own strand, up to
 * max_connections, and each session reads a header and then a body. A body is kept in memory and
 * charged against a shared budget, or, for routes that name a spool directory, it is written to a
 * temporary file on a separate file pool while its MD5 is computed. The finished request goes to
 * process on the worker pool, and the reply is written back on the session's executor; after that
 * a keep-alive connection loops back to read_header. start runs two I/O threads under a work
 * guard, and stop releases the guard, stops the io_context and joins every thread and pool.
 */
#include "api/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "api/http.h"
#include "api/routes.h"
#include "util/board.h"
#include "util/fileutil.h"
#include "util/md5.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Read and file-write chunk for spooled bodies, the cap on header size, and the fixed I/O and file
// thread counts.
constexpr size_t k_read_chunk = 256 * 1024;
constexpr uint32_t k_header_limit = 64 * 1024;
constexpr int k_io_threads = 2;
constexpr int k_file_threads = 2;
// After a failed accept (no descriptor left), the listener waits this long.
constexpr auto k_accept_backoff = std::chrono::milliseconds(100);

void log_error(const char* what, const char* detail) {
    fprintf(stderr, "http server: %s: %s\n", what, detail);
    // Also logged through the spdlog logger of that name, when one is registered.
    if (auto logger = spdlog::get("ratating_logger")) logger->error("http server: {}: {}", what, detail);
}

}  // namespace

// Sessions and the listener's handlers point at the server without owning
// it: when the server goes, its io_context destroys the handlers still
// pending, and with them the sessions, while the counters declared before
// it still exist.
struct http_server::impl {
    // The worker pool takes its size from the options; the file pool always has k_file_threads
    // threads.
    explicit impl(const http_server_options& o)
        : options(o), workers(static_cast<size_t>(o.worker_threads)), files(k_file_threads) {}
    http_server_options options;
    // Incremented in do_accept before a session is made and decremented in the session's
    // destructor.
    std::atomic<int> connections{0};
    std::atomic<uint64_t> memory_in_use{0};
    std::atomic<uint64_t> accept_failures{0};
    net::io_context ioc;
    // Keeps ioc.run from returning while there is no work; stop resets it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_backoff{ioc};
    net::thread_pool workers;
    net::thread_pool files;
    std::vector<std::thread> io_threads;
    int port = 0;
    bool running = false;

    // Takes n bytes of the shared in-memory body budget; false when it is
    // spent.
    bool reserve_memory(uint64_t n) {
        // On failure compare_exchange_weak reloads used, and the limit check repeats, so
        // concurrent reservations together never pass the limit. With limit 100, used 90 and n 20
        // the result is false and nothing changes.
        uint64_t used = memory_in_use.load();
        do {
            if (used + n > options.memory_total_limit) return false;
        } while (!memory_in_use.compare_exchange_weak(used, used + n));
        return true;
    }
};

namespace {

class session : public std::enable_shared_from_this<session> {
public:
    // The peer address is copied when remote_endpoint succeeds and stays zeroed otherwise; at most
    // sizeof(sockaddr_storage) bytes are copied.
    session(tcp::socket socket, http_server::impl* server) : stream_(std::move(socket)), server_(server) {
        boost::system::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            socklen_t len = sizeof peer_;
            memcpy(&peer_, ep.data(), std::min<size_t>(ep.size(), len));
        }
    }
    // Removes any unfinished spool file, returns the memory reservation and pairs the connection
    // count with its increment in do_accept.
    ~session() {
        discard_spool();
        release_memory();
        --server_->connections;
    }

    void start() { read_header(); }

private:
    const http_server_options& options() const { return server_->options; }

    void read_header() {
        // A new header-only parser for each request; the body is read afterwards by a parser of
        // the chosen kind.
        header_.emplace();
        header_->header_limit(k_header_limit);
        header_->body_limit(boost::none);
        // Between requests the keep-alive time applies.
        stream_.expires_after(options().keep_alive);
        http::async_read_header(stream_, buffer_, *header_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (ec) return close();
        // A new HttpRequest for each request; dispatch resets the previous one.
        request_ = std::make_shared<protocol::HttpRequest>();
        const auto& h = header_->get();
        request_->set_method(std::string(h.method_string()));
        request_->set_target(std::string(h.target()));
        for (const auto& field : h) {
            request_->add_header(std::string(field.name_string()), std::string(field.value()));
        }
        keep_alive_ = h.keep_alive();
        version_ = h.version();

        // route_spool_dir decides from the raw target whether the body goes to a file.
        if (const char* dir = route_spool_dir(request_->target())) {
            spool_dir_ = board_path(dir);
            chunk_.resize(k_read_chunk);
            auto length = header_->content_length();
            // Chunked bodies and bodies without a length go through the buffer_body parser below.
            if (length && !header_->chunked()) {
                // A body of known length is read straight from the socket in
                // large reads; the parser only took the header.
                remaining_ = *length;
                // Bytes read together with the header already belong to the body and are spooled
                // first: with a remaining_ of 1000 and 300 buffered bytes, 300 are written and 700
                // are left to read.
                size_t have = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), remaining_));
                header_.reset();
                if (have > 0) {
                    memcpy(chunk_.data(), buffer_.data().data(), have);
                    buffer_.consume(have);
                    remaining_ -= have;
                    return spool_write(have, [](session& s) { s.read_raw_body(); });
                }
                return read_raw_body();
            }
            // The body parser is constructed from the header parser, so it keeps the header it
            // already parsed.
            spooler_.emplace(std::move(*header_));
            header_.reset();
            spooler_->body_limit(boost::none);
            return read_spooled();
        }

        auto length = header_->content_length();
        // A known-length body over memory_body_limit, or beyond the shared budget, is refused with
        // 413 before any of it is read.
        if (length && (*length > options().memory_body_limit || !take_memory(*length))) {
            header_.reset();
            return refuse(http::status::payload_too_large);
        }
        body_.emplace(std::move(*header_));
        header_.reset();
        // Also caps bodies of unknown length.
        body_->body_limit(options().memory_body_limit);
        read_body();
    }

    bool take_memory(uint64_t n) {
        // A zero-byte reservation succeeds without touching the shared counter.
        if (n == 0) return true;
        if (!server_->reserve_memory(n)) return false;
        reserved_ += n;
        return true;
    }

    void release_memory() {
        // Returns the whole reservation; zeroing reserved_ makes the later calls from refuse or
        // the destructor harmless.
        server_->memory_in_use -= reserved_;
        reserved_ = 0;
    }

    // A body kept in memory, read as it comes: each read may wait the peer
    // time-out, however long the whole body takes.
    void read_body() {
        // Checked before reading, so a request without a body is dispatched at once.
        if (body_->is_done()) return on_body();
        stream_.expires_after(options().peer_timeout);
        http::async_read_some(stream_, buffer_, *body_,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  // Raised by the parser when the body passes body_limit.
                                  if (ec == http::error::body_limit) {
                                      return self->refuse(http::status::payload_too_large);
                                  }
                                  if (ec) return self->close();
                                  // A body of unknown length takes its share as it grows.
                                  uint64_t size = self->body_->get().body().size();
                                  // Only the growth beyond what is already reserved is charged:
                                  // with 4096 reserved and a 6000-byte body, 1904 more bytes are
                                  // taken.
                                  if (size > self->reserved_ && !self->take_memory(size - self->reserved_)) {
                                      return self->refuse(http::status::payload_too_large);
                                  }
                                  self->read_body();
                              });
    }

    void on_body() {
        request_->set_body(std::move(body_->get().body()));
        body_.reset();
        dispatch();
    }

    void read_raw_body() {
        if (remaining_ == 0) return spooled_done();
        stream_.expires_after(options().peer_timeout);
        // Never asks for more than the body has left, so the bytes of a following pipelined
        // request stay in the socket.
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), remaining_));
        stream_.async_read_some(net::buffer(chunk_.data(), want),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->close();
                                    self->remaining_ -= n;
                                    self->spool_write(n, [](session& s) { s.read_raw_body(); });
                                });
    }

    // A body meant for a file goes to a temporary file beside it as it
    // arrives, its MD5 computed on the way.
    void read_spooled() {
        if (spooler_->is_done()) return spooled_done();
        auto& body = spooler_->get().body();
        // The parser writes into chunk_; after a read, body.size holds the space still unused,
        // which is how on_spooled computes n.
        body.data = chunk_.data();
        body.size = chunk_.size();
        stream_.expires_after(options().peer_timeout);
        http::async_read_some(stream_, buffer_, *spooler_,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  self->on_spooled(ec);
                              });
    }

    void on_spooled(beast::error_code ec) {
        // need_buffer only means chunk_ is full; the bytes are spooled and reading goes on.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return close();
        size_t n = chunk_.size() - spooler_->get().body().size;
        // A read that produced no body bytes, such as chunk framing alone, goes straight to the
        // next read.
        if (n == 0) return read_spooled();
        spool_write(n, [](session& s) { s.read_spooled(); });
    }

    // Writes the first n bytes of chunk_ on a file thread; the connection
    // reads nothing meanwhile and goes on with `then` on its own executor.
    void spool_write(size_t n, void (*then)(session&)) {
        // No deadline while the file thread writes; the next read sets its own.
        stream_.expires_never();
        // The captured self keeps the session alive during the write, and chunk_ is not reused
        // until `then` starts the next read.
        net::post(server_->files, [self = shared_from_this(), n, then] {
            self->spool_write_now(self->chunk_.data(), n);
            net::post(self->stream_.get_executor(), [self, then] { then(*self); });
        });
    }

    void spool_write_now(const char* data, size_t n) {
        // After a failure the rest of the body is still read but not written, so the request is
        // drained and still dispatched.
        if (spool_failed_) return;
        if (spool_fd_ < 0) {
            // The temporary file is created at the first body bytes; a body with no bytes creates
            // no file, and the request is then not marked spooled.
            spool_path_ = temp_path_for(spool_dir_ + ".upload");
            spool_fd_ = open(spool_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (spool_fd_ < 0) {
                spool_failed_ = true;
                spool_path_.clear();
                return;
            }
        }
        // The MD5 and size count every byte handed over, whether or not the write succeeds.
        md5_->update(data, n);
        spool_size_ += n;
        if (!write_all(spool_fd_, data, n)) spool_failed_ = true;
    }

    void spooled_done() {
        spooler_.reset();
        remaining_ = 0;
        if (spool_fd_ >= 0) {
            // A failed close counts as a failed spool.
            if (::close(spool_fd_) != 0) spool_failed_ = true;
            spool_fd_ = -1;
        }
        // A failed spool removes the file and marks the request; it is still dispatched so the
        // route can answer.
        if (spool_failed_) {
            discard_spool();
            request_->set_spool_failed();
        } else if (!spool_path_.empty()) {
            // The file now belongs to the request, whose destructor unlinks it unless take_spool
            // takes it first.
            request_->set_spooled(std::move(spool_path_), spool_size_, md5_->final_hex());
            spool_path_.clear();
        }
        dispatch();
    }

    void discard_spool() {
        if (spool_fd_ >= 0) ::close(spool_fd_);
        spool_fd_ = -1;
        if (!spool_path_.empty()) unlink(spool_path_.c_str());
        spool_path_.clear();
    }

    // The handlers may block: they run on the worker pool, and the reply is
    // written back on the connection's own executor. Nothing a handler
    // throws leaves the worker: the dispatcher answers for the route, and
    // this is the last net.
    void dispatch() {
        // No deadline while the handler runs.
        stream_.expires_never();
        net::post(server_->workers, [self = shared_from_this()] {
            auto response = std::make_shared<protocol::HttpResponse>();
            try {
                // After an exception the response stays empty and is still sent as 200 with an
                // empty body.
                process(*self->request_, *response, self->peer_);
            } catch (const std::exception& e) {
                log_error("request failed", e.what());
            } catch (...) {
                log_error("request failed", "unknown exception");
            }
            // The request, and any spool file it still owns, is released on the worker before the
            // reply is written.
            self->request_.reset();
            net::post(self->stream_.get_executor(),
                      [self, response] { self->write_response(*response); });
        });
    }

    void write_response(const protocol::HttpResponse& r) {
        release_memory();
        // Always status 200 with the handler's headers and body, at the request's HTTP version.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version_);
        for (const auto& [name, value] : r.headers) res->insert(name, value);
        res->body() = r.body;
        res->keep_alive(keep_alive_);
        res->prepare_payload();
        // A client that stops reading frees its session after the deadline.
        stream_.expires_after(options().peer_timeout);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, size_t) {
                              if (ec || !self->keep_alive_) return self->close();
                              // A keep-alive connection starts over with the next request.
                              self->reset_request();
                              self->read_header();
                          });
    }

    void refuse(http::status status) {
        body_.reset();
        request_.reset();
        release_memory();
        auto res = std::make_shared<http::response<http::string_body>>(status, version_);
        // The connection always closes after a refusal, because an unread body left in the stream
        // would otherwise be parsed as the next request.
        res->keep_alive(false);
        res->prepare_payload();
        stream_.expires_after(options().peer_timeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
            self->close();
        });
    }

    void reset_request() {
        // A new MD5 state for each request.
        md5_ = std::make_unique<md5_stream>();
        spool_size_ = 0;
        spool_failed_ = false;
        // An upload's large buffers are not kept by an idle connection.
        if (!chunk_.empty()) {
            // Swapping with an empty vector releases the capacity, which clear would keep.
            std::vector<char>().swap(chunk_);
            buffer_.shrink_to_fit();
        }
    }

    void close() {
        beast::error_code ec;
        // Errors are ignored; the socket is closed either way.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    http_server::impl* server_;
    beast::flat_buffer buffer_;
    sockaddr_storage peer_{};
    std::optional<http::request_parser<http::empty_body>> header_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request_parser<http::buffer_body>> spooler_;
    std::shared_ptr<protocol::HttpRequest> request_;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    uint64_t reserved_ = 0;

    std::string spool_dir_;
    std::string spool_path_;
    int spool_fd_ = -1;
    bool spool_failed_ = false;
    uint64_t spool_size_ = 0;
    std::unique_ptr<md5_stream> md5_ = std::make_unique<md5_stream>();
    std::vector<char> chunk_;
    uint64_t remaining_ = 0;
};

void do_accept(http_server::impl* server) {
    // Each accepted socket gets its own strand, so a session's handlers never run at the same time
    // on the two I/O threads.
    server->acceptor.async_accept(net::make_strand(server->ioc), [server](beast::error_code ec,
                                                                          tcp::socket socket) {
        // Aborted when the acceptor closes; accepting is not resumed.
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors (EMFILE, ENFILE) or memory: wait for
            // connections to end instead of spinning on the listener.
            if (server->accept_failures++ % 100 == 0) log_error("accept", ec.message().c_str());
            server->accept_backoff.expires_after(k_accept_backoff);
            server->accept_backoff.async_wait([server](beast::error_code wait_ec) {
                if (wait_ec != net::error::operation_aborted) do_accept(server);
            });
            return;
        }
        // At the limit the socket is closed without a reply, and accepting goes on.
        if (server->connections.load() >= server->options.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            ++server->connections;
            std::make_shared<session>(std::move(socket), server)->start();
        }
        do_accept(server);
    });
}

// An I/O thread outlives whatever a completion handler throws.
void run_io(http_server::impl* server) {
    for (;;) {
        try {
            // run returns normally only when the context stops or runs out of work; after an
            // exception it is called again.
            server->ioc.run();
            return;
        } catch (const std::exception& e) {
            log_error("I/O thread", e.what());
        } catch (...) {
            log_error("I/O thread", "unknown exception");
        }
    }
}

}  // namespace

http_server::http_server(int worker_threads)
    : http_server([worker_threads] {
          http_server_options o;
          o.worker_threads = worker_threads;
          return o;
      }()) {}

http_server::http_server(const http_server_options& options) : impl_(std::make_shared<impl>(options)) {}

http_server::~http_server() { stop(); }

int http_server::start(int port) {
    beast::error_code ec;
    auto address = net::ip::make_address(impl_->options.address, ec);
    if (ec) {
        fprintf(stderr, "http server: address %s: %s\n", impl_->options.address.c_str(), ec.message().c_str());
        return -1;
    }
    tcp::endpoint ep(address, static_cast<unsigned short>(port));
    impl_->acceptor.open(ep.protocol(), ec);
    // Each step runs only if the previous one succeeded; the first error is reported, the acceptor
    // is closed and -1 is returned.
    if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        fprintf(stderr, "http server: port %d: %s\n", port, ec.message().c_str());
        impl_->acceptor.close(ec);
        return -1;
    }
    // Read back from the socket, so port 0 yields the port the system chose.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The guard is in place before the threads start, so run does not return at once.
    impl_->guard.emplace(net::make_work_guard(impl_->ioc));
    do_accept(impl_.get());
    for (int i = 0; i < k_io_threads; ++i) {
        impl_->io_threads.emplace_back([server = impl_.get()] { run_io(server); });
    }
    impl_->running = true;
    return 0;
}

void http_server::stop() {
    // A second call, including the destructor's, returns here.
    if (!impl_->running) return;
    impl_->running = false;
    impl_->guard.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->io_threads) t.join();
    impl_->io_threads.clear();
    // join waits for the work already queued on each pool to finish.
    impl_->workers.join();
    impl_->files.join();
}

int http_server::port() const { return impl_->port; }
int http_server::connections() const { return impl_->connections.load(); }
uint64_t http_server::memory_in_use() const { return impl_->memory_in_use.load(); }
uint64_t http_server::accept_failures() const { return impl_->accept_failures.load(); }

// Raises the soft descriptor limit to the hard one and returns the limit in force: 1024 when
// getrlimit fails, 1 << 20 when it is unlimited.
long raise_open_file_limit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        struct rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(lim.rlim_cur);
}
