// The multipart/form-data parser and its cursor. The input's first line is
// the Content-Type header, the rest the body.
#include "api/formdata.h"
#include "tests/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    protocol::HttpRequest req;
    req.set_target("/process/multipart");
    req.add_header("Content-Type", text.substr(0, nl));
    req.set_body(nl == std::string::npos ? std::string() : text.substr(nl + 1));
    protocol::HttpFormdataParser parser;
    if (!parser.parse(&req)) return 0;
    protocol::HttpFormdataCursor cursor(&parser);
    std::string name, value, filename;
    const std::string_view body = req.body();
    while (cursor.next(name)) {
        cursor.get_string(name, value);
        cursor.is_file(name, filename);
        const char* content = nullptr;
        uint32_t len = 0;
        if (cursor.get_content(name, content, len)) {
            // Every part lies inside the body.
            if (content < body.data() || content + len > body.data() + body.size()) __builtin_trap();
        }
    }
    return 0;
}
