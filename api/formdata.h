// A multipart/form-data body split into its parts without copying: each
// part is views (pointer and length) into the request's body for its field
// name, its content and, for file fields, its file name. The delimiter is
// found with a Knuth-Morris-Pratt search whose failure table is built once
// per parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/http.h"

namespace protocol {

struct HttpFormdata {
    const char* name = nullptr;
    uint32_t name_len = 0;
    const char* content = nullptr;
    uint32_t content_len = 0;
    const char* filename = nullptr;  // null when the part has no file name
    uint32_t filename_len = 0;
};

// Fills table (len entries) with the KMP failure values of pattern.
int* get_next(const char* pattern, int* table, int len);
// Searches the NUL-terminated pattern in data at the offsets from start up
// to and including start + span, never at or beyond end; the offset where
// the first complete match begins, or -1.
int find(const char* data, uint32_t end, const char* pattern, int64_t start, int64_t span);

class HttpFormdataParser {
public:
    HttpFormdataParser() = default;
    explicit HttpFormdataParser(const HttpRequest* request);
    ~HttpFormdataParser();
    HttpFormdataParser(const HttpFormdataParser&) = delete;
    HttpFormdataParser& operator=(const HttpFormdataParser&) = delete;

    // True when the request is form-data with a boundary (even without parts).
    bool parse(const HttpRequest* request);
    bool parse_boundary(const std::string& content_type);
    void generate_kmp_next_array();
    bool at_body_end() const;
    void parse_part(const char* body);
    int find_next_boundary(const char* data, int64_t start) const;
    size_t get_part_size() const { return parts.size(); }
    const std::vector<HttpFormdata>& get_parts() const { return parts; }

private:
    friend class HttpFormdataCursor;

    std::string boundary;
    std::vector<HttpFormdata> parts;
    uint32_t body_len = 0;
    uint32_t pos = 0;
    int64_t part_size = 0;
    int64_t boundary_pos = -1;
    int* next_table = nullptr;
};

class HttpFormdataCursor {
public:
    explicit HttpFormdataCursor(const HttpFormdataParser* parser) : parser(parser) {}
    void reset_index() { index = 0; }
    bool next(std::string& name);
    const HttpFormdata& get(size_t i) const { return parser->parts.at(i); }
    // The first part, in body order, of that exact name.
    bool get_content(const std::string& name, const char*& content, uint32_t& len) const;
    bool get_string(const std::string& name, std::string& value) const;
    bool is_file(const std::string& name, std::string& filename) const;

private:
    size_t index = 0;
    const HttpFormdataParser* parser;
};

}  // namespace protocol
