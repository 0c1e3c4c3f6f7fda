// A small blocking HTTP/1.1 client for tests and benchmarks (loopback).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct http_reply {
    int status = 0;  // 0 when the request failed
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;
    int count(const std::string& name) const;
};

// One keep-alive connection to 127.0.0.1:port.
class http_client {
public:
    explicit http_client(int port);
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    bool connected() const;
    http_reply request(const std::string& method, const std::string& target,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Sends the file at `path` as the body, streamed from disk.
    http_reply upload_file(const std::string& target, const std::string& path);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// One request on a fresh connection.
http_reply http_get(int port, const std::string& target);
http_reply http_post(int port, const std::string& target, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

// A multipart/form-data body with text fields and one file part.
std::string multipart_body(const std::string& boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::string& file_field, const std::string& file_name,
                           const std::string& file_content);
