// MD5 (RFC 1321) through OpenSSL's EVP interface, as 32 uppercase
// hexadecimal characters.
#pragma once

#include <cstddef>
#include <string>

class md5_stream {
public:
    md5_stream();
    ~md5_stream();
    md5_stream(const md5_stream&) = delete;
    md5_stream& operator=(const md5_stream&) = delete;

    void update(const void* data, size_t len);
    // The digest of everything given so far; the stream is spent afterwards.
    std::string final_hex();

private:
    void* ctx_;
};

// The MD5 of the empty input, which a file that cannot be opened yields.
inline constexpr const char* k_md5_of_empty = "D41D8CD98F00B204E9800998ECF8427E";

std::string md5_hex(const void* data, size_t len);
