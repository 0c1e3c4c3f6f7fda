/*
 * Ties a spooled body file to the request's life: the destructor unlinks it unless take_spool
 * moved the path out, and header matches names ignoring letter case.
 */
#include "api/http.h"

#include <strings.h>
#include <unistd.h>

namespace protocol {

HttpRequest::~HttpRequest() {
    if (spooled_ && !spool_path_.empty()) unlink(spool_path_.c_str());
}

bool HttpRequest::header(std::string_view name, std::string& value) const {
    for (const auto& [n, v] : headers_) {
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), name.size()) == 0) {
            value = v;
            return true;
        }
    }
    return false;
}

void HttpRequest::set_spooled(std::string path, uint64_t size, std::string md5) {
    spooled_ = true;
    spool_path_ = std::move(path);
    spool_size_ = size;
    spool_md5_ = std::move(md5);
}

std::string HttpRequest::take_spool() {
    std::string p = std::move(spool_path_);
    // Cleared after the move because a moved-from string is not guaranteed to be empty, and the
    // destructor must not unlink the path that was handed over.
    spool_path_.clear();
    return p;
}

}  // namespace protocol
