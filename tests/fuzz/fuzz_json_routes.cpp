// The routes that read a JSON body, through the dispatcher: the input is
// the body, sent to each of them in turn.
#include "api/routes.h"
#include "core/fsm.h"
#include "tests/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string& root = fuzz_board();
    (void)root;
    static const char* const k_routes[] = {"/device/set_config", "/device/set_device_type",
                                           "/process/laserscan", "/device/light/status",
                                           "/network/set_wifi"};
    std::string body(reinterpret_cast<const char*>(data), size);
    sockaddr_storage peer{};
    for (const char* route : k_routes) {
        protocol::HttpRequest req;
        req.set_method("POST");
        req.set_target(route);
        req.set_body(body);
        protocol::HttpResponse resp;
        process(req, resp, peer);
    }
    return 0;
}
