// A headless Chromium (Debian's "chromium") driven through its DevTools
// protocol over our own WebSocket client: navigate, evaluate script, set a
// file input, take a screenshot, and collect every console error.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_driver.h"
#include "sim/sim_ws_client.h"

class devtools_browser {
public:
    devtools_browser();
    ~devtools_browser();
    devtools_browser(const devtools_browser&) = delete;
    devtools_browser& operator=(const devtools_browser&) = delete;

    // Starts the browser and attaches to its page; false (with `error()`)
    // when it cannot.
    bool start();
    const std::string& error() const { return error_; }

    // Sends a command and waits for its result (null on an error reply or
    // a time-out, `error()` then says why). Events that come meanwhile are
    // kept.
    Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue),
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Navigates and waits for the load event.
    bool navigate(const std::string& url);
    // The value of a script expression (promises awaited).
    Json::Value evaluate(const std::string& expression);
    // Waits until the expression is true.
    bool wait_true(const std::string& expression, std::chrono::milliseconds timeout);
    bool set_file_input(const std::string& selector, const std::string& path);
    // A PNG of the page as it is shown.
    std::string screenshot();
    // Console errors, uncaught exceptions and failed loads so far.
    std::vector<std::string> console_errors();

private:
    void take_event(const Json::Value& ev);
    void pump(std::chrono::milliseconds timeout);

    scratch_dir profile_{"qrlo_chromium"};
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::unique_ptr<ws_client> ws_;
    int next_id_ = 1;
    std::vector<Json::Value> events_;
    std::vector<std::string> errors_;
    std::string error_;
};
