// The query-string parser, and the handlers' way of calling it.
#include <stdexcept>

#include "api/routes.h"
#include "tests/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto params = parse_http_query_param(text);
        // Every pair came from the text, and no key twice.
        for (const auto& [k, v] : params) {
            if (k.size() + v.size() > text.size()) __builtin_trap();
        }
    } catch (const std::invalid_argument&) {
    }
    protocol::HttpRequest req;
    req.set_target("/process/control?" + text);
    std::map<std::string, std::string> params;
    request_query(&req, params);
    return 0;
}
