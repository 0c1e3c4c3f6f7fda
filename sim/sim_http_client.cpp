/*
 * A blocking HTTP/1.1 client over Boost.Beast for the loopback address. http_client connects once
 * in its constructor and keeps its stream and read buffer in impl; request and upload_file each
 * write one request and then read one response on that stream. A failed write, or a failed read in
 * request, clears the ok flag, so later calls on that client return an empty reply (status 0)
 * without touching the socket. http_get and http_post use a fresh client per call, and
 * multipart_body builds a form-data body as text for request.
 */
#include "sim/sim_http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Names match case-insensitively and the first match wins; a missing header gives the same empty
// string as an empty value.
std::string http_reply::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

// Counts every header with that name, case-insensitively, so a repeated header can be detected.
int http_reply::count(const std::string& name) const {
    int c = 0;
    for (const auto& h : headers) c += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return c;
}

struct http_client::impl {
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    // Kept with the stream because bytes read past one response stay buffered for the next read on
    // the same connection.
    beast::flat_buffer buffer;
    bool ok = false;
};

http_client::http_client(int port) : impl_(std::make_unique<impl>()) {
    beast::error_code ec;
    // A connect error is captured in ec rather than thrown; it only leaves ok false.
    impl_->stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    impl_->ok = !ec;
}

http_client::~http_client() {
    beast::error_code ec;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

bool http_client::connected() const { return impl_->ok; }

namespace {
template <class Stream>
http_reply read_reply(Stream& stream, beast::flat_buffer& buffer) {
    http_reply out;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit, so a large response is read whole instead of failing.
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    // On a read error the reply keeps status 0, which callers use as the failure mark.
    if (ec) return out;
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}
}  // namespace

http_reply http_client::request(const std::string& method, const std::string& target,
                                const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    if (!impl_->ok) return {};
    // 11 is HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    // Sets Content-Length from the body, which the server needs to find the end of the request on
    // a keep-alive connection.
    req.prepare_payload();
    beast::error_code ec;
    http::write(impl_->stream, req, ec);
    if (ec) {
        impl_->ok = false;
        return {};
    }
    http_reply r = read_reply(impl_->stream, impl_->buffer);
    // Status 0 means the read failed, so the connection is not used again.
    if (r.status == 0) impl_->ok = false;
    return r;
}

http_reply http_client::upload_file(const std::string& target, const std::string& path) {
    if (!impl_->ok) return {};
    http::request<http::file_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    beast::error_code ec;
    // If the file cannot be opened nothing has been sent, so the connection stays usable.
    req.body().open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) return {};
    req.prepare_payload();
    http::write(impl_->stream, req, ec);
    if (ec) {
        impl_->ok = false;
        return {};
    }
    return read_reply(impl_->stream, impl_->buffer);
}

http_reply http_get(int port, const std::string& target) {
    http_client c(port);
    return c.request("GET", target);
}

http_reply http_post(int port, const std::string& target, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    http_client c(port);
    return c.request("POST", target, body, headers);
}

std::string multipart_body(const std::string& boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::string& file_field, const std::string& file_name,
                           const std::string& file_content) {
    std::string b;
    for (const auto& [name, value] : fields) {
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
             value + "\r\n";
    }
    if (!file_field.empty()) {
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file_field +
             "\"; filename=\"" + file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
             file_content + "\r\n";
    }
    // The closing delimiter, boundary followed by two dashes, ends the body.
    b += "--" + boundary + "--\r\n";
    return b;
}
