// The API server in-process under careless and hostile clients: bodies
// timed by their progress, a write deadline, the in-memory budget,
// preflights, and requests whose handlers fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "api/http_server.h"
#include "api/routes.h"
#include "tests/unit/test_env.h"
#include "util/md5.h"

namespace {

using namespace std::chrono_literals;

// A raw loopback connection that writes exactly what a test gives it.
class raw_conn {
public:
    explicit raw_conn(int port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~raw_conn() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& s) {
        return fd_ >= 0 && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything up to the end of one reply (its Content-Length), or up to
    // the close; empty when nothing came within the bound.
    std::string reply(std::chrono::milliseconds bound = 20s) {
        std::string in;
        auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t cl = in.find("Content-Length: ");
                size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                if (in.size() >= head + 4 + want) return in;
            }
            if (!wait_readable(until)) return in;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return in;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    // True when the server closed the connection within the bound
    // (whatever it sent before).
    bool closed_by_server(std::chrono::milliseconds bound = 20s) {
        auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (!wait_readable(until)) return false;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

private:
    bool wait_readable(std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    int fd_ = -1;
};

std::string body_of(const std::string& reply) {
    size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : reply.substr(head + 4);
}

int status_of(const std::string& reply) {
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(reply.c_str() + 9) : 0;
}

std::string request(const std::string& method, const std::string& target, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds bound = 30s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class HttpServer : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        set_time_scale(1e-6);
    }
    void TearDown() override {
        server_.reset();
        rooted_test::TearDown();
    }
    // The keep-alive time is short, the peer time-out long: a body that
    // outlasts the first but never stalls for the second must complete.
    void start(http_server_options o = {}) {
        o.address = "127.0.0.1";
        o.worker_threads = 4;
        if (o.keep_alive == http_server_options{}.keep_alive) o.keep_alive = 300ms;
        if (o.peer_timeout == http_server_options{}.peer_timeout) o.peer_timeout = 3000ms;
        server_ = std::make_unique<http_server>(o);
        ASSERT_EQ(server_->start(0), 0);
    }
    int port() const { return server_->port(); }
    bool heartbeat() {
        raw_conn c(port());
        c.send(request("GET", "/device/heartbeat", ""));
        return body_of(c.reply()) == envelope(0, "ok");
    }
    std::unique_ptr<http_server> server_;
};

// Sends the header of a request, then its body in pieces with a pause
// after each, so that the body takes several keep-alive times.
void trickle(raw_conn& c, const std::string& text, size_t pieces, std::chrono::milliseconds gap) {
    size_t body = text.find("\r\n\r\n") + 4;
    ASSERT_TRUE(c.send(text.substr(0, body)));
    size_t step = (text.size() - body + pieces - 1) / pieces;
    for (size_t at = body; at < text.size(); at += step) {
        std::this_thread::sleep_for(gap);
        ASSERT_TRUE(c.send(text.substr(at, step)));
    }
}

std::string chunked(const std::string& method, const std::string& target, const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 7) {
        std::string part = body.substr(at, 7);
        char len[16];
        snprintf(len, sizeof len, "%zx\r\n", part.size());
        out += len + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

TEST_F(HttpServer, BodiesThatKeepComingCompleteHoweverLongTheyTake) {
    start();
    const std::string cfg = "{\"camera\": \"" + std::string(600, 'c') + "\"}";
    const std::string md5 = md5_hex(cfg.data(), cfg.size());
    struct row {
        const char* name;
        std::string wire;
        std::string expected_body;
    } rows[] = {
        {"in memory, known length", request("POST", "/device/heartbeat", std::string(200, ' ')),
         envelope(0, "ok")},
        {"in memory, chunked", chunked("POST", "/device/heartbeat", std::string(200, ' ')), envelope(0, "ok")},
        {"to a file, known length", request("POST", "/device/camera/upload?md5=" + md5, cfg), ""},
        {"to a file, chunked", chunked("POST", "/device/camera/upload?md5=" + md5, cfg), ""},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_conn c(port());
        // Forty pieces 40 ms apart: five keep-alive times in all.
        trickle(c, r.wire, 40, 40ms);
        std::string reply = c.reply();
        ASSERT_EQ(status_of(reply), 200) << reply;
        if (!r.expected_body.empty()) {
            EXPECT_EQ(body_of(reply), r.expected_body);
        } else {
            Json::Value v;
            Json::Reader().parse(body_of(reply), v);
            EXPECT_EQ(v["code"].asInt(), 0) << reply;
            EXPECT_EQ(read("/etc/qrlo/camera.json"), cfg);
        }
    }
}

TEST_F(HttpServer, AStalledBodyOrAnIdleConnectionEnds) {
    http_server_options o;
    o.peer_timeout = 400ms;
    start(o);
    raw_conn stalled(port());
    std::string wire = request("POST", "/device/heartbeat", std::string(100, ' '));
    ASSERT_TRUE(stalled.send(wire.substr(0, wire.size() - 50)));
    raw_conn stalled_upload(port());
    wire = request("POST", "/process/upload?md5=X", std::string(100000, 'G'));
    ASSERT_TRUE(stalled_upload.send(wire.substr(0, 50000)));
    raw_conn idle(port());
    EXPECT_TRUE(stalled.closed_by_server());
    EXPECT_TRUE(stalled_upload.closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(wait_for([&] { return server_->connections() == 0; }));
    // Nothing of the cut upload is left behind.
    EXPECT_FALSE(file_exists(rooted("/overlay/work/recv.gcode")));
    std::string left;
    for (auto& f : std::filesystem::directory_iterator(rooted("/overlay/work"))) {
        if (f.is_regular_file()) left += f.path().filename().string() + " ";
    }
    EXPECT_EQ(left, "");
    EXPECT_TRUE(heartbeat());
}

TEST_F(HttpServer, AClientThatStopsReadingFreesItsSession) {
    http_server_options o;
    o.peer_timeout = 500ms;
    start(o);
    // Far more than the socket buffers of both ends hold.
    put("/etc/qrlo/materialinfo.json", std::string(32 << 20, 'm'));
    raw_conn reader(port(), 4096);
    ASSERT_TRUE(reader.send(request("GET", "/device/material/download", "")));
    EXPECT_TRUE(wait_for([&] { return server_->connections() == 0; })) << server_->connections();
    EXPECT_TRUE(heartbeat());
}

TEST_F(HttpServer, BodiesInMemoryShareOneBudget) {
    http_server_options o;
    o.memory_body_limit = 700 * 1024;
    o.memory_total_limit = 1000 * 1024;
    start(o);
    const std::string body(600 * 1024, ' ');
    const std::string wire = request("POST", "/device/heartbeat", body);
    raw_conn first(port());
    ASSERT_TRUE(first.send(wire.substr(0, 1000)));
    ASSERT_TRUE(wait_for([&] { return server_->memory_in_use() == body.size(); }));
    // Each alone is within the per-request limit; together they are not.
    raw_conn second(port());
    ASSERT_TRUE(second.send(wire.substr(0, 1000)));
    EXPECT_EQ(status_of(second.reply()), 413);
    ASSERT_TRUE(first.send(wire.substr(1000)));
    std::string reply = first.reply();
    EXPECT_EQ(body_of(reply), envelope(0, "ok")) << reply.substr(0, 200);
    EXPECT_TRUE(wait_for([&] { return server_->memory_in_use() == 0; }));
    raw_conn third(port());
    ASSERT_TRUE(third.send(wire));
    EXPECT_EQ(body_of(third.reply()), envelope(0, "ok"));

    // Over the per-request limit, announced or grown in chunks.
    raw_conn announced(port());
    announced.send(request("POST", "/device/heartbeat", std::string(800 * 1024, ' ')));
    EXPECT_EQ(status_of(announced.reply()), 413);
    raw_conn grown(port());
    grown.send("POST /device/heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 9; ++i) {
        if (!grown.send("19000\r\n" + std::string(0x19000, ' ') + "\r\n")) break;
    }
    EXPECT_EQ(status_of(grown.reply()), 413);
    EXPECT_TRUE(wait_for([&] { return server_->memory_in_use() == 0; }));
}

TEST_F(HttpServer, APreflightRunsNothing) {
    start();
    raw_conn c(port());
    ASSERT_TRUE(c.send("OPTIONS /device/sys_restart HTTP/1.1\r\nHost: x\r\n"
                       "Access-Control-Request-Method: GET\r\nOrigin: http://app\r\n\r\n"));
    std::string reply = c.reply();
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(body_of(reply), "");
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Access-Control-Allow-Headers: DNT,"), std::string::npos);
    EXPECT_TRUE(events_named(root_, "command").empty());
    // Any other method still reaches the handler.
    ASSERT_TRUE(c.send(request("PUT", "/device/sys_restart", "")));
    EXPECT_NE(body_of(c.reply()).find("\"result\" : \"ok\""), std::string::npos);
    auto cmds = events_named(root_, "command");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["cmd"].asString(), "reboot -f");
}

// Bodies that the JSON reader refuses by throwing (nesting beyond its
// limit) get each JSON route's own reply to a body that does not parse,
// and the daemon answers on.
TEST_F(HttpServer, HostileJsonBodiesGetTheParseFailedReply) {
    start();
    std::string nested_objects;
    for (int i = 0; i < 5000; ++i) nested_objects += "{\"a\":";
    const std::string bodies[] = {std::string(1001, '['), std::string(100000, '['), nested_objects,
                                  std::string(3000, '[') + "1" + std::string(3000, ']')};
    const struct {
        const char* path;
        std::string failed;
    } routes[] = {
        {"/device/set_config", envelope(1, "fail")},
        {"/device/set_device_type", envelope(1, "fail")},
        {"/process/laserscan", ""},
        {"/device/light/status", envelope(1, "parsed fail")},
    };
    raw_conn c(port());
    for (const auto& r : routes) {
        EXPECT_EQ(route_failure_reply(r.path), r.failed);
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::string(r.path) + " " + body.substr(0, 8) + " x" + std::to_string(body.size()));
            ASSERT_TRUE(c.send(request("POST", r.path, body)));
            std::string reply = c.reply();
            ASSERT_EQ(status_of(reply), 200);
            EXPECT_EQ(body_of(reply), r.failed);
        }
    }
    EXPECT_TRUE(heartbeat());
}

// Whatever a handler throws is the route's failure reply; the worker lives.
TEST(HandlerBoundary, AnyExceptionBecomesTheFailureReply) {
    using thrower = std::string (*)(protocol::HttpRequest*);
    const thrower throwers[] = {
        [](protocol::HttpRequest*) -> std::string { throw std::bad_alloc(); },
        [](protocol::HttpRequest*) -> std::string {
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        },
        [](protocol::HttpRequest*) -> std::string { throw Json::LogicError("bad"); },
        [](protocol::HttpRequest*) -> std::string { throw 7; },
    };
    protocol::HttpRequest req;
    for (auto t : throwers) {
        EXPECT_EQ(run_handler({"/device/heartbeat", t}, req), envelope(1, "fail"));
        EXPECT_EQ(run_handler({"/process/laserscan", t}, req), "");
        EXPECT_EQ(run_handler({"/device/light/status", t}, req), envelope(1, "parsed fail"));
    }
}

// Out of descriptors, the listener waits before it tries again instead of
// spinning, and takes the waiting client once a descriptor is free.
TEST_F(HttpServer, AnAcceptWithoutDescriptorsBacksOff) {
#ifdef QRLO_UBSAN_BUILD
    // UBSan's vptr check opens a pipe to probe the memory it reads; with
    // every descriptor taken it reports a false "invalid vptr" in Asio.
    GTEST_SKIP() << "UBSan needs free descriptors for its own checks";
#endif
    start();
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket is made first; then no descriptor is left for
    // the server's side of the connection.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int highest = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, atoi(e.path().filename().c_str()));
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every lower descriptor is taken (the listing's own is closed again).
    std::vector<int> fillers;
    for (int f; (f = dup(fd)) >= 0;) fillers.push_back(f);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(wait_for([&] { return server_->accept_failures() > 0; }));
    // Half a second without a descriptor: a few tries, not thousands.
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(server_->accept_failures(), 20u);
    for (int f : fillers) close(f);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::string req = request("GET", "/device/heartbeat", "");
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0);
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find(envelope(0, "ok")), std::string::npos);
    close(fd);
}
