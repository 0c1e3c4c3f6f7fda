/*
 * parse reads the boundary from the Content-Type header and builds its failure table once, then
 * calls parse_part until at_body_end is true. Each call finds this delimiter and the next, records
 * the part between them as pointers into the body, and moves pos to the second delimiter.
 * HttpFormdataCursor reads the parts of a parser it does not own. Every pointer refers to the
 * request's in-memory body, so the request must outlive both objects.
 */
#include "api/formdata.h"

#include <cstring>
#include <memory>

namespace protocol {

// table[j] is the length of the longest proper prefix of pattern[0..j-1] that is also a suffix of
// it, and table[0] is -1; for "abab" the table is -1, 0, 0, 1. When len is 0 or less the table is
// left untouched.
int* get_next(const char* pattern, int* table, int len) {
    if (len <= 0) return table;
    table[0] = -1;
    int k = -1;
    int j = 0;
    while (j < len - 1) {
        if (k == -1 || pattern[j] == pattern[k]) {
            ++j;
            ++k;
            table[j] = k;
        } else {
            k = table[k];
        }
    }
    return table;
}

namespace {
// KMP search of pattern in data over the offsets [start, last], never at or
// beyond end.
int kmp_search(const char* data, int64_t end, const char* pattern, int plen, const int* table,
               int64_t start, int64_t last) {
    // An empty pattern or a negative start never matches.
    if (plen <= 0 || start < 0) return -1;
    // The whole match must lie inside [start, min(last, end - 1)]: with data "xxab", pattern "ab",
    // start 0 and last 2, data[3] is never compared, so the result is -1.
    int64_t limit = std::min(last + 1, end);
    int64_t i = 0;
    int64_t j = start;
    while (j < limit && (i == -1 || i < plen)) {
        if (i == -1 || data[j] == pattern[i]) {
            ++i;
            ++j;
        } else {
            i = table[i];
        }
    }
    // When i reaches plen, j is one past the match, so j - i is where the match begins.
    return i == plen ? static_cast<int>(j - i) : -1;
}
}  // namespace

int find(const char* data, uint32_t end, const char* pattern, int64_t start, int64_t span) {
    int plen = static_cast<int>(strlen(pattern));
    // A negative span means an empty window, so the result is -1.
    if (plen == 0 || span < 0) return -1;
    // A fresh failure table is built for each call.
    std::unique_ptr<int[]> table(new int[plen]);
    get_next(pattern, table.get(), plen);
    return kmp_search(data, end, pattern, plen, table.get(), start, start + span);
}

// The result of parse is dropped; a request that is not form-data simply leaves parts empty.
HttpFormdataParser::HttpFormdataParser(const HttpRequest* request) { parse(request); }

// The failure table has one owner, because copying is deleted.
HttpFormdataParser::~HttpFormdataParser() { delete[] next_table; }

bool HttpFormdataParser::parse_boundary(const std::string& content_type) {
    if (content_type.find("multipart/form-data") == std::string::npos) return false;
    size_t b = content_type.find("boundary=");
    if (b == std::string::npos) return false;
    // Takes the rest of the header after "boundary=" and prefixes "--": "multipart/form-data;
    // boundary=XyZ" gives "--XyZ".
    boundary = "--" + content_type.substr(b + 9);
    generate_kmp_next_array();
    return true;
}

void HttpFormdataParser::generate_kmp_next_array() {
    delete[] next_table;
    // Rebuilt on each parse_boundary with exactly one entry per boundary character.
    next_table = new int[boundary.size()];
    get_next(boundary.c_str(), next_table, static_cast<int>(boundary.size()));
}

bool HttpFormdataParser::at_body_end() const {
    // True once fewer than boundary size + 2 bytes remain after pos: with body_len 100 and a
    // 10-byte boundary, parsing stops when pos reaches 88.
    return static_cast<uint64_t>(pos) + boundary.size() + 2 >= body_len;
}

int HttpFormdataParser::find_next_boundary(const char* data, int64_t start) const {
    return kmp_search(data, body_len, boundary.c_str(), static_cast<int>(boundary.size()), next_table,
                      start, static_cast<int64_t>(body_len) - 1);
}

void HttpFormdataParser::parse_part(const char* body) {
    // Each call moves pos forward, either to the next delimiter c (at least one boundary length
    // past b, and b is at least pos) or to body_len, so the loop in parse always ends.
    const int64_t b = find_next_boundary(body, pos);
    boundary_pos = b;
    if (b == -1) {
        pos = body_len;
        return;
    }
    // The next delimiter is searched after this one (for a body that has
    // text before its first delimiter, b lies beyond pos).
    const int64_t c = find_next_boundary(body, b + static_cast<int64_t>(boundary.size()));
    if (c == -1) {
        pos = body_len;
        return;
    }
    // part_size runs from this delimiter to the next and includes the delimiter line and the part
    // headers.
    part_size = c - b;

    // Every search stays between this delimiter and the next one; a part
    // whose headers are not all there is skipped.
    auto skip = [&] {
        pos = static_cast<uint32_t>(c);
        part_size = 0;
    };
    const int64_t name_at = find(body, body_len, "name=\"", b, part_size);
    if (name_at < 0) return skip();
    // 6 is the length of name=".
    const int64_t n = name_at + 6;
    const int64_t e = find(body, body_len, "\"", n, b + part_size - n);
    if (e < 0) return skip();

    HttpFormdata part;
    // name is not NUL-terminated; only name_len bounds it.
    part.name = body + n;
    part.name_len = static_cast<uint32_t>(e - n);

    const int64_t g = find(body, body_len, "filename=\"", b, part_size);
    if (g >= 0) {
        const int64_t fs = g + 10;
        const int64_t fe = find(body, body_len, "\"", fs, b + part_size - fs);
        if (fe < 0) return skip();
        part.filename = body + fs;
        part.filename_len = static_cast<uint32_t>(fe - fs);
    }

    const int64_t h = find(body, body_len, "\r\n\r\n", n, b + part_size - n);
    // The content starts after the blank line and ends before the CRLF that precedes the next
    // delimiter: with h 50 and c 70 it starts at 54 and is 14 bytes long.
    if (h < 0 || c - h - 6 < 0) return skip();
    part.content = body + h + 4;
    part.content_len = static_cast<uint32_t>(c - h - 6);

    parts.push_back(part);
    pos = static_cast<uint32_t>(c);
    part_size = 0;
}

bool HttpFormdataParser::parse(const HttpRequest* request) {
    std::string content_type;
    // Without a Content-Type header, or with one that is not form-data with a boundary, parse
    // returns false and parts stays empty.
    if (!request->header("Content-Type", content_type)) return false;
    if (!parse_boundary(content_type)) return false;
    std::string_view body = request->body();
    body_len = static_cast<uint32_t>(body.size());
    while (!at_body_end()) parse_part(body.data());
    return true;
}

bool HttpFormdataCursor::next(std::string& name) {
    // Walks the parts in body order; reset_index starts the walk again.
    if (index >= parser->parts.size()) return false;
    const HttpFormdata& p = parser->parts[index++];
    name.assign(p.name, p.name_len);
    return true;
}

bool HttpFormdataCursor::get_content(const std::string& name, const char*& content,
                                     uint32_t& len) const {
    for (const auto& p : parser->parts) {
        // The name is compared byte for byte, letter case included.
        if (p.name_len == name.size() && memcmp(p.name, name.data(), name.size()) == 0 && p.content) {
            content = p.content;
            len = p.content_len;
            return true;
        }
    }
    return false;
}

bool HttpFormdataCursor::get_string(const std::string& name, std::string& value) const {
    const char* content;
    uint32_t len;
    if (!get_content(name, content, len)) return false;
    value.assign(content, len);
    return true;
}

bool HttpFormdataCursor::is_file(const std::string& name, std::string& filename) const {
    for (const auto& p : parser->parts) {
        // Parts without a file name are skipped, so a later part with the same name that has one
        // can still answer.
        if (p.name_len == name.size() && memcmp(p.name, name.data(), name.size()) == 0 && p.filename) {
            filename.assign(p.filename, p.filename_len);
            return true;
        }
    }
    return false;
}

}  // namespace protocol
