// The request and response that route handlers see: the raw request target,
// the headers with a case-insensitive lookup, and the body. A body that a
// route stores in a file arrives spooled to a temporary file beside that
// file, with its MD5 computed on the way, so memory stays flat however large
// the upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {

class HttpRequest {
public:
    HttpRequest() = default;
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    const std::string& method() const { return method_; }
    // The request target exactly as received: path and query, not decoded.
    const std::string& target() const { return target_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The first header of that name (letter case ignored); false if none.
    bool header(std::string_view name, std::string& value) const;

    // The body kept in memory; empty when it was spooled.
    std::string_view body() const { return body_; }
    uint64_t body_size() const { return spooled_ ? spool_size_ : body_.size(); }
    bool body_spooled() const { return spooled_; }
    // A body meant for a file that could not be spooled (its directory
    // cannot be written).
    bool body_spool_failed() const { return spool_failed_; }
    const std::string& spool_path() const { return spool_path_; }
    // MD5 of a spooled body, computed as it arrived.
    const std::string& spool_md5() const { return spool_md5_; }

    // Takes the spooled body away from the request (it is then not removed
    // when the request goes); returns its path.
    std::string take_spool();

    // Set up by the server (and by tests).
    void set_method(std::string m) { method_ = std::move(m); }
    void set_target(std::string t) { target_ = std::move(t); }
    void add_header(std::string name, std::string value) {
        headers_.emplace_back(std::move(name), std::move(value));
    }
    void set_body(std::string body) { body_ = std::move(body); }
    void set_spooled(std::string path, uint64_t size, std::string md5);
    void set_spool_failed() { spool_failed_ = true; }

private:
    std::string method_ = "GET";
    std::string target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    bool spooled_ = false;
    bool spool_failed_ = false;
    std::string spool_path_;
    uint64_t spool_size_ = 0;
    std::string spool_md5_;
};

struct HttpResponse {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

}  // namespace protocol
