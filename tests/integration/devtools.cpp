/*
 * Drives a headless browser as a child process through its DevTools protocol. `start` spawns the
 * browser with stderr on a pipe and reads the debugging port from that stream. It then asks
 * `/json/list` over HTTP for the page's socket path, attaches a `ws_client` there and enables the
 * Runtime, Log and Page domains. `call` sends each command with a fresh id and waits for the reply
 * with that id. Any event that arrives in between goes through `take_event`, which keeps every
 * event in `events_` and turns console errors, exceptions and error log entries into lines in
 * `errors_`. `navigate`, `wait_true` and `console_errors` rely on that shared record.
 */
#include "tests/integration/devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/sim_http_client.h"

extern char** environ;

namespace {

const char* const k_browser = "/usr/bin/chromium";

// Base64 (RFC 4648) as the protocol sends binary data.
std::string base64_decode(const std::string& in) {
    // Four input characters give three bytes. Characters outside the alphabet, such as padding or
    // line breaks, are skipped, and a trailing group of two or three characters yields one or two
    // bytes.
    std::string out;
    uint32_t val = 0;  // the bits not yet taken (at most 14 are kept)
    // `bits` counts the bits in `val` beyond the next whole byte, starting at -8. For four
    // characters it goes -2, then 4 (a byte is emitted and it drops to -4), then 2 (to -6), then 0
    // (to -8). Each step emits the high byte from `val >> bits`.
    int bits = -8;
    for (unsigned char c : in) {
        int d;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        else if (c >= '0' && c <= '9') d = c - '0' + 52;
        else if (c == '+') d = 62;
        else if (c == '/') d = 63;
        else continue;
        // The mask keeps 14 bits. That is enough because at most 13 bits are ever waiting when a
        // byte is taken.
        val = ((val << 6) | static_cast<uint32_t>(d)) & 0x3FFF;
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

}  // namespace

devtools_browser::devtools_browser() = default;

devtools_browser::~devtools_browser() {
    // The socket is dropped before the process is signalled, so the client never reads from a
    // dying peer.
    ws_.reset();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // The child gets up to 100 checks 50 ms apart, about 5 s, to exit on SIGTERM. After that
        // it is killed, and the blocking wait reaps it.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (stderr_fd_ >= 0) close(stderr_fd_);
}

bool devtools_browser::start() {
    if (access(k_browser, X_OK) != 0) {
        error_ = std::string(k_browser) + " is not installed (scripts/install-deps test)";
        return false;
    }
    int err[2];
    // O_CLOEXEC keeps the pipe out of the child except as fd 2, because the descriptor made by
    // dup2 does not carry the flag.
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {k_browser,
                                      "--headless=new",
                                      "--no-sandbox",  // the tests run as root
                                      "--disable-gpu",
                                      "--disable-dev-shm-usage",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-extensions",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--window-size=1280,1200",
                                      "--remote-debugging-address=127.0.0.1",
                                      "--remote-debugging-port=0",
                                      "--user-data-dir=" + profile_.path(),
                                      "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, k_browser, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that `read` sees end of file if the browser exits.
    // Without this, the port loop would wait out the whole deadline.
    close(err[1]);
    if (rc != 0) {
        pid_ = -1;
        close(err[0]);
        error_ = "the browser could not be started";
        return false;
    }
    stderr_fd_ = err[0];
    // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID"
    std::string text;
    int port = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{stderr_fd_, POLLIN, 0};
        // A quiet poll loops back to the deadline check, so a silent browser ends the loop after
        // 30 s.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t n = read(stderr_fd_, buf, sizeof buf);
        // End of file or an error means the browser is gone, and the loop stops with port 0.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        size_t at = text.find("DevTools listening on ws://127.0.0.1:");
        // The prefix is 37 characters, so `atoi` starts at the port digits and stops at the '/'
        // that follows them.
        if (at != std::string::npos) port = atoi(text.c_str() + at + 37);
    }
    if (port == 0) {
        error_ = "the browser did not open its DevTools port: " + text;
        return false;
    }
    // The page the browser opened.
    Json::Value list;
    // The HTTP endpoint may not answer right after the port is announced, so `/json/list` is
    // retried up to 50 times, 100 ms apart.
    for (int i = 0; i < 50 && !list.isArray(); ++i) {
        Json::Reader().parse(http_get(port, "/json/list").body, list);
        if (!list.isArray()) usleep(100000);
    }
    std::string page_path;
    for (const auto& t : list) {
        if (t["type"].asString() != "page") continue;
        std::string url = t["webSocketDebuggerUrl"].asString();
        size_t slash = url.find('/', url.find("//") + 2);
        if (slash != std::string::npos) page_path = url.substr(slash);
        break;
    }
    if (page_path.empty()) {
        error_ = "no page to attach to";
        return false;
    }
    ws_ = std::make_unique<ws_client>(port, page_path);
    if (!ws_->connected()) {
        error_ = "cannot attach to the page: " + ws_->error();
        return false;
    }
    // Evaluation short-circuits, so the first domain that fails stops the rest, and `error_` names
    // that command.
    return !call("Runtime.enable").isNull() && !call("Log.enable").isNull() && !call("Page.enable").isNull();
}

void devtools_browser::take_event(const Json::Value& ev) {
    const std::string method = ev["method"].asString();
    const Json::Value& p = ev["params"];
    if (method == "Runtime.consoleAPICalled" && (p["type"] == "error" || p["type"] == "assert")) {
        std::string text;
        // Each argument contributes its value when it has one, otherwise its description, followed
        // by a space.
        for (const auto& a : p["args"]) text += (a.isMember("value") ? a["value"].asString() : a["description"].asString()) + " ";
        errors_.push_back("console: " + text);
    } else if (method == "Runtime.exceptionThrown") {
        const Json::Value& d = p["exceptionDetails"];
        errors_.push_back("exception: " + d["text"].asString() + " " + d["exception"]["description"].asString());
    } else if (method == "Log.entryAdded" && p["entry"]["level"] == "error") {
        errors_.push_back("log: " + p["entry"]["text"].asString() + " " + p["entry"]["url"].asString());
    }
    // Every event is kept, including error events, so `navigate` can scan for ones that arrived
    // during an earlier call.
    events_.push_back(ev);
}

void devtools_browser::pump(std::chrono::milliseconds timeout) {
    auto m = ws_->read(timeout);
    if (!m) return;
    Json::Value v;
    // A single read. A reply to a command is dropped here, because only `call` waits for replies.
    if (Json::Reader().parse(*m, v) && v.isMember("method")) take_event(v);
}

Json::Value devtools_browser::call(const std::string& method, const Json::Value& params,
                                   std::chrono::milliseconds timeout) {
    if (!ws_) return Json::Value();
    // Ids only grow, so a late reply to an earlier call that timed out has a different id and is
    // skipped below.
    const int id = next_id_++;
    Json::Value msg;
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    ws_->send_text(Json::FastWriter().write(msg));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = ws_->read(std::chrono::milliseconds(200));
        if (!m) {
            // A disconnected socket ends the wait at once instead of waiting out the timeout.
            if (!ws_->connected()) break;
            continue;
        }
        Json::Value v;
        if (!Json::Reader().parse(*m, v)) continue;
        if (v.isMember("method")) {
            take_event(v);
            continue;
        }
        if (v["id"].asInt() != id) continue;
        if (v.isMember("error")) {
            error_ = method + ": " + v["error"]["message"].asString();
            return Json::Value();
        }
        return v["result"];
    }
    error_ = method + ": no reply";
    return Json::Value();
}

bool devtools_browser::navigate(const std::string& url) {
    // The count is taken before the command is sent. The load event can arrive while `call` is
    // still waiting for its reply, and scanning from here still finds it.
    const size_t seen = events_.size();
    Json::Value p;
    p["url"] = url;
    if (call("Page.navigate", p).isNull()) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t i = seen;
    while (std::chrono::steady_clock::now() < deadline) {
        for (; i < events_.size(); ++i) {
            if (events_[i]["method"] == "Page.loadEventFired") return true;
        }
        pump(std::chrono::milliseconds(200));
    }
    return false;
}

Json::Value devtools_browser::evaluate(const std::string& expression) {
    Json::Value p;
    p["expression"] = expression;
    // returnByValue brings the result back as JSON rather than as a remote object reference, and
    // awaitPromise resolves a promise before replying.
    p["returnByValue"] = true;
    p["awaitPromise"] = true;
    Json::Value r = call("Runtime.evaluate", p);
    // A script that throws still gets a successful reply, so its exception is turned into `error_`
    // and a null value here.
    if (r.isMember("exceptionDetails")) {
        error_ = "evaluate: " + r["exceptionDetails"]["text"].asString();
        return Json::Value();
    }
    return r["result"]["value"];
}

bool devtools_browser::wait_true(const std::string& expression, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        Json::Value v = evaluate(expression);
        // An error or a non-boolean value counts as not yet true, and polling continues until the
        // deadline.
        if (v.isBool() && v.asBool()) return true;
        // Pumping between evaluations collects console errors the page raises while it is being
        // waited on.
        pump(std::chrono::milliseconds(25));
    }
    return false;
}

bool devtools_browser::set_file_input(const std::string& selector, const std::string& path) {
    Json::Value doc = call("DOM.getDocument");
    if (doc.isNull()) return false;
    Json::Value q;
    q["nodeId"] = doc["root"]["nodeId"];
    q["selector"] = selector;
    Json::Value node = call("DOM.querySelector", q);
    // A node id of 0 is treated as no element matching the selector.
    if (node.isNull() || node["nodeId"].asInt() == 0) return false;
    Json::Value f;
    f["nodeId"] = node["nodeId"];
    f["files"].append(path);
    return !call("DOM.setFileInputFiles", f).isNull();
}

std::string devtools_browser::screenshot() {
    Json::Value p;
    p["format"] = "png";
    p["captureBeyondViewport"] = true;
    Json::Value r = call("Page.captureScreenshot", p);
    // On a failed call the data is empty, and so is the returned string.
    return base64_decode(r["data"].asString());
}

std::vector<std::string> devtools_browser::console_errors() {
    // One short pump first picks up errors that are still in flight.
    pump(std::chrono::milliseconds(50));
    return errors_;
}
