// qrlo: the engraver from a terminal, over the same HTTP API and status
// channel as the apps. Every command prints what the device answered and
// exits non-zero when the device or the connection reports a failure.
#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Printed on standard error when a failure carries an empty message: help was asked for, no
// command was given, or a command had the wrong arguments.
const char* const k_usage =
    "usage: qrlo [--host HOST] [--port N] [--ws-port N] COMMAND ...\n"
    "  info                      the device's identity and versions\n"
    "  status [--watch] [--count N]\n"
    "                            job, mode, progress, lid and error; --watch prints the\n"
    "                            status channel's messages, one line each (N of them)\n"
    "  upload FILE [--chunked]   sends a G-code job (its MD5 computed as it is read)\n"
    "  start|pause|resume|stop|home\n"
    "                            job control (a started job begins with the device's button)\n"
    "  photo OUT.jpg [--dot]     a photo of the work area (--dot: with the laser dot located)\n"
    "  wifi list                 the networks the device sees\n"
    "  wifi join SSID            joins a network; the password is read from standard input\n"
    "  update FILE --type N      uploads an update (0 package, 1 daemon, 2 MCU 1, 3 MCU 2,\n"
    "                            4 system image) and applies it\n"
    "HOST defaults to $QRLO_HOST or 127.0.0.1; ports to 8080 and 8082.\n";

// host reads QRLO_HOST when the options are built, so a --host parsed later overrides it.
struct options {
    std::string host = getenv("QRLO_HOST") ? getenv("QRLO_HOST") : "127.0.0.1";
    std::string port = "8080";
    std::string ws_port = "8082";
    std::vector<std::string> args;
    std::map<std::string, std::string> flags;  // "--chunked" -> "", "--type" -> "2"
};

// Used for every error this tool reports itself. main turns an empty message into the usage text
// and exit 2, and any other message into exit 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --- HTTP -------------------------------------------------------------------

struct reply {
    int status = 0;
    std::string body;
};

// Keeps a reference to the options, which must outlive it; the options in main do.
class api {
public:
    explicit api(const options& o) : opt_(o) {}

    // One request per connection: a fresh io_context, then resolve, connect, write, read the whole
    // reply and shut down. Connection and protocol errors throw and reach the std::exception
    // branch in main, which exits 1.
    template <class Body>
    reply send(http::request<Body>& req) {
        net::io_context ioc;
        tcp::resolver resolver(ioc);
        beast::tcp_stream stream(ioc);
        stream.connect(resolver.resolve(opt_.host, opt_.port));
        req.set(http::field::host, opt_.host);
        req.set(http::field::user_agent, "qrlo");
        // prepare_payload sets Content-Length from the body, and for a file body from the file's
        // size, so an upload is sent with a known length.
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Replies of up to 256 MiB (268,435,456 bytes) are read; photos come back through here as
        // a string body.
        parser.body_limit(256u << 20);
        http::read(stream, buffer, parser);
        beast::error_code ec;
        // Errors from the shutdown go into ec and are dropped, because the reply has already been
        // read.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        return {static_cast<int>(parser.get().result_int()), parser.get().body()};
    }

    reply get(const std::string& target) {
        // 11 means HTTP/1.1.
        http::request<http::string_body> req(http::verb::get, target, 11);
        return send(req);
    }

    reply post(const std::string& target, std::string body, const std::string& type = "application/json") {
        http::request<http::string_body> req(http::verb::post, target, 11);
        req.set(http::field::content_type, type);
        req.body() = std::move(body);
        return send(req);
    }

    // The file as the body, streamed from disk.
    reply post_file(const std::string& target, const std::string& path) {
        // scan opens the file read-only for sequential reading. A file that cannot be opened
        // becomes a failure before any connection is made.
        http::request<http::file_body> req(http::verb::post, target, 11);
        beast::error_code ec;
        req.body().open(path.c_str(), beast::file_mode::scan, ec);
        if (ec) throw failure(path + ": " + ec.message());
        req.set(http::field::content_type, "application/octet-stream");
        return send(req);
    }

    const options& opt() const { return opt_; }

private:
    const options& opt_;
};

// Invalid JSON gives a null value instead of an error; callers tell the two apart with isObject.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value();
    return v;
}

std::string one_line(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    // Empty indentation makes the writer put the whole value on one line.
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// The JSON reply of a route; a reply that is not JSON, or an HTTP error,
// is a failure with the device's text.
Json::Value json_reply(const reply& r, const std::string& what) {
    Json::Value v = parse(r.body);
    // The device's raw body goes into the message, so its own wording reaches the user.
    if (r.status != 200 || !v.isObject()) {
        throw failure(what + ": HTTP " + std::to_string(r.status) + ": " + r.body);
    }
    return v;
}

// An envelope whose "code" is not 0 fails, with the reply printed.
Json::Value checked(const reply& r, const std::string& what) {
    Json::Value v = json_reply(r, what);
    // A reply with no code member reads as 0 here, so it passes.
    if (v["code"].asInt() != 0) throw failure(what + ": " + one_line(v));
    return v;
}

// --- terminal progress --------------------------------------------------------

class progress_meter {
public:
    // Rate and time left are measured from construction, so the meter is built just before the
    // work starts.
    progress_meter(std::string what, uint64_t total)
        : what_(std::move(what)), total_(total), tty_(isatty(STDERR_FILENO)), t0_(clock::now()) {}

    void update(uint64_t done) {
        const double secs = std::chrono::duration<double>(clock::now() - t0_).count();
        const double rate = secs > 0 ? done / secs : 0;
        const double share = total_ ? static_cast<double>(done) / total_ : 1.0;
        // Example: total 10 MiB with 5 MiB done after 2 s gives a rate of 2.5 MiB/s, a share of
        // 0.5 and 2 s left, shown as 0:02 left. A total of 0 counts as complete.
        const int left = rate > 0 ? static_cast<int>((total_ - done) / rate) : -1;
        // On a terminal the line is redrawn in place by a carriage return with a 30-character bar,
        // and a newline is added once done reaches the total.
        if (tty_) {
            const int width = 30;
            const int filled = static_cast<int>(share * width);
            fprintf(stderr, "\r%s [%s%s] %3d%% %6.2f MiB/s %s", what_.c_str(), std::string(filled, '#').c_str(),
                    std::string(width - filled, ' ').c_str(), static_cast<int>(share * 100), rate / 1048576,
                    left < 0 ? "--:--" : (std::to_string(left / 60) + ":" + two(left % 60) + " left").c_str());
            if (done >= total_) fprintf(stderr, "\n");
        } else {
            // Plain lines for logs: one every tenth.
            const int tenth = static_cast<int>(share * 10);
            // last_tenth_ starts at -1, so the first update prints. A share of 0.37 gives tenth 3,
            // which prints once when it passes 2, and the final update always prints.
            if (tenth > last_tenth_ || done >= total_) {
                last_tenth_ = tenth;
                fprintf(stderr, "%s %d%% (%llu of %llu bytes, %.2f MiB/s)\n", what_.c_str(),
                        static_cast<int>(share * 100), static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total_), rate / 1048576);
            }
        }
    }

private:
    using clock = std::chrono::steady_clock;
    // Zero-pads the seconds, so 7 becomes 07.
    static std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    std::string what_;
    uint64_t total_;
    bool tty_;
    clock::time_point t0_;
    int last_tenth_ = -1;
};

// --- MD5 ----------------------------------------------------------------------

class md5 {
public:
    // Each object creates its own context set to MD5. hex finalizes the context, so it is called
    // once, after the last update.
    md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~md5() { EVP_MD_CTX_free(ctx_); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, d, &n);
        std::string out;
        char b[3];
        for (unsigned i = 0; i < n; ++i) {
            // Uppercase hex with two digits per byte: the 16 bytes of MD5 give the 32-character
            // digest sent to the device.
            snprintf(b, sizeof b, "%02X", d[i]);
            out += b;
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Both commands that send a file call this first, so a missing path or a directory fails without
// contacting the device.
uint64_t file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw failure(path + ": not a readable file");
    return static_cast<uint64_t>(st.st_size);
}

// Reads the whole file once, calling `each` with every block, and returns
// its MD5.
std::string read_with_md5(const std::string& path, const std::function<void(const char*, size_t)>& each) {
    // Reads in 1 MiB blocks and retries a read cut short by a signal. Each block is hashed before
    // it is passed to each, which may be empty.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure(path + ": " + strerror(errno));
    md5 digest;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            throw failure(path + ": " + strerror(errno));
        }
        if (n == 0) break;
        digest.update(buf.data(), static_cast<size_t>(n));
        if (each) each(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    return digest.hex();
}

// --- status channel -------------------------------------------------------

const char* mode_name(int m) {
    // Indexed by the mode number, 0 to 11; any other value is unknown.
    static const char* const names[] = {"idle",    "starting up", "ready",    "working",
                                        "LightBurn", "pausing",   "paused",   "resuming",
                                        "finished", "stopping",   "focusing", "updating"};
    return m >= 0 && m < 12 ? names[m] : "unknown";
}

const char* job_status_name(int s) {
    // Status 1 has no name here and prints as unknown.
    switch (s) {
        case 0: return "paused";
        case 2: return "running";
        case 3: return "finished or cancelled";
        case 4: return "idle";
        case 5: return "LightBurn mode";
        default: return "unknown";
    }
}

// The same 1, 0 and -1 convention that check_door_status uses for the lid.
const char* lid_name(int l) { return l == 1 ? "closed" : l == 0 ? "open" : "cannot be read"; }

std::string error_name(int code) {
    switch (code) {
        case 0: return "none";
        case 1: return "1 (the MCU asked for a pause)";
        case 4: return "4 (the MCU returned the device to idle)";
        case 14: return "14 (no laser head found)";
        case 20: return "20 (paused: a packet was refused)";
        case 21: return "21 (paused: a packet arrived damaged)";
        default: return std::to_string(code);
    }
}

// One status-channel message as a line a person reads.
std::string message_line(const std::string& text) {
    Json::Value m = parse(text);
    char when[16];
    time_t now = time(nullptr);
    // The local time of arrival as HH:MM:SS, which fits the 16-byte buffer.
    strftime(when, sizeof when, "%H:%M:%S", localtime(&now));
    std::string line = std::string(when) + " ";
    // Text that is not a JSON object is printed as it was received.
    if (!m.isObject()) return line + text;
    const std::string type = m["type"].asString();
    const Json::Value& action = m["info"]["action"];
    if (type == "control") {
        // Control actions 0 to 3 have words; any other number prints as digits.
        static const char* const words[] = {"carving", "paused", "job started", "job ended"};
        const int a = action.asInt();
        return line + "job: " + (a >= 0 && a <= 3 ? words[a] : std::to_string(a).c_str());
    }
    if (type == "cap") return line + "lid: " + lid_name(action.asInt());
    if (type == "error") return line + "error: " + error_name(action.asInt());
    if (type == "focus") return line + "focus error: " + std::to_string(action.asInt());
    if (type == "ota") return line + "update: " + action.asString();
    // Messages of any other type are printed whole, in compact form.
    return line + one_line(m);
}

class status_channel {
public:
    // Connects to ws_port and does the WebSocket handshake on /websocket inside the constructor,
    // throwing on failure. ioc_ is declared before ws_, so it already exists when ws_ is built
    // from it.
    explicit status_channel(const options& o) : ws_(ioc_) {
        tcp::resolver resolver(ioc_);
        net::connect(ws_.next_layer(), resolver.resolve(o.host, o.ws_port));
        ws_.handshake(o.host, "/websocket");
    }
    // The next message's text; empty when the channel ended.
    std::optional<std::string> next() {
        // A fresh buffer per call, so each result is exactly one message. A close or any read
        // error ends the channel as nullopt.
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

// --- commands ---------------------------------------------------------------

int cmd_info(api& a) {
    Json::Value v = json_reply(a.get("/device/info"), "info");
    // Prints every top-level member of the info reply, with the name padded to 18 columns and the
    // value converted by asString.
    for (const auto& key : v.getMemberNames()) printf("%-18s %s\n", key.c_str(), v[key].asString().c_str());
    return 0;
}

int cmd_status(api& a) {
    if (a.opt().flags.count("--watch")) {
        // Without --count the value is -1, which reads until the channel closes. A count that is
        // not a number becomes 0 and prints nothing.
        const long count = a.opt().flags.count("--count") ? atol(a.opt().flags.at("--count").c_str()) : -1;
        status_channel ch(a.opt());
        // Output is flushed before blocking on the channel and after each line, so piped output
        // appears as the messages arrive.
        fflush(stdout);
        for (long n = 0; count < 0 || n < count; ++n) {
            auto m = ch.next();
            if (!m) throw failure("the status channel closed");
            printf("%s\n", message_line(*m).c_str());
            fflush(stdout);
        }
        return 0;
    }
    // Four separate requests; any reply that is not 200, not JSON or has a nonzero code ends the
    // command before anything is printed.
    Json::Value job = checked(a.get("/process/status"), "status");
    Json::Value p = checked(a.get("/process/progress"), "progress");
    Json::Value lid = checked(a.get("/process/door_status"), "lid");
    Json::Value err = checked(a.get("/error/get_error_status"), "error");
    printf("mode      %s\n", mode_name(p["mode"].asInt()));
    printf("job       %s\n", job_status_name(job["status"].asInt()));
    // Progress prints only when the job has packets, which keeps the division away from zero; 250
    // of 1000 prints 25.0%.
    if (p["packets_total"].asUInt() > 0) {
        const double share = 100.0 * p["packets_sent"].asUInt() / p["packets_total"].asUInt();
        printf("progress  %.1f%% (%u of %u packets, %s s carving, %s)\n", share, p["packets_sent"].asUInt(),
               p["packets_total"].asUInt(), p["elapsed_s"].asString().c_str(),
               p["eta_s"].asInt() < 0 ? "time left unknown" : (p["eta_s"].asString() + " s left").c_str());
    }
    printf("lid       %s\n", lid_name(lid["status"].asInt()));
    printf("error     %s\n", error_name(err["status"].asInt()).c_str());
    return 0;
}

int cmd_upload(api& a, const std::string& path) {
    const uint64_t size = file_size(path);
    Json::Value v;
    if (a.opt().flags.count("--chunked")) {
        // One pass: each chunk goes out as it is read; only the last
        // request's digest is checked, and by then the whole file is hashed.
        constexpr size_t k_chunk = 1 << 20;
        // The file goes in 1 MiB chunks, rounded up, with at least one chunk. A 2.5 MiB file gives
        // 3 chunks of 1, 1 and 0.5 MiB, and an empty file sends one empty chunk.
        const uint64_t total = size ? (size + k_chunk - 1) / k_chunk : 1;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw failure(path + ": " + strerror(errno));
        md5 digest;
        progress_meter meter("upload", size);
        std::vector<char> buf(k_chunk);
        for (uint64_t i = 0; i < total; ++i) {
            size_t got = 0;
            // Fills the whole chunk across short reads; only end of file or an error leaves it
            // short.
            while (got < k_chunk) {
                ssize_t n = read(fd, buf.data() + got, k_chunk - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            digest.update(buf.data(), got);
            const bool last = i + 1 == total;
            // Every chunk before the last carries 32 zeros where the digest goes.
            const std::string md5_field = last ? digest.hex() : std::string(32, '0');
            // Each chunk has its own boundary, named after its index.
            const std::string boundary = "----qrloChunk" + std::to_string(i);
            std::string body;
            auto field = [&](const char* name, const std::string& value) {
                body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
                        "\r\n";
            };
            // chunkNumber counts from 1, so on the last chunk it equals totalNumber.
            field("chunkNumber", std::to_string(i + 1));
            field("totalNumber", std::to_string(total));
            field("chunkSize", std::to_string(got));
            field("md5", md5_field);
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n" +
                    "Content-Type: application/octet-stream\r\n\r\n";
            body.append(buf.data(), got);
            body += "\r\n--" + boundary + "--\r\n";
            // The HTTP status and the JSON shape are checked for each chunk; the code is checked
            // below.
            v = json_reply(a.post("/process/multipart", body, "multipart/form-data; boundary=" + boundary), "upload");
            // Clamped to the size: chunk index 2 of the 2.5 MiB file reports 2.5 MiB, not 3.
            meter.update(std::min<uint64_t>((i + 1) * k_chunk, size));
            // A refused chunk stops the upload, and its reply is printed and turned into a failure
            // below.
            if (v["code"].asInt() != 0) break;
        }
        close(fd);
    } else {
        // The digest goes in the target, so the file is read twice: once
        // for it, once as the body.
        progress_meter hashing("md5", size);
        uint64_t hashed = 0;
        // Hashing shows its own meter; the upload that follows shows none.
        const std::string md5 = read_with_md5(path, [&](const char*, size_t n) { hashing.update(hashed += n); });
        v = json_reply(a.post_file("/process/upload?md5=" + md5, path), "upload");
    }
    printf("%s\n", one_line(v).c_str());
    // The reply is printed before the failure is raised, so the device's reason is shown.
    if (v["code"].asInt() != 0) throw failure("upload refused");
    return 0;
}

int cmd_control(api& a, const std::string& what) {
    // pause, resume, stop and home share the control route and differ only by the action number.
    // main passes only these five words.
    static const std::map<std::string, std::string> targets = {
        {"start", "/process/start"},
        {"pause", "/process/control?action=0"},
        {"resume", "/process/control?action=3"},
        {"stop", "/process/control?action=2"},
        {"home", "/process/control?action=4"},
    };
    Json::Value v = checked(a.get(targets.at(what)), what);
    printf("%s\n", one_line(v).c_str());
    // Written to standard error, so standard output holds only the reply.
    if (what == "start") fprintf(stderr, "the job begins when the device's button is pressed\n");
    return 0;
}

int cmd_photo(api& a, const std::string& out) {
    reply r = a.get(a.opt().flags.count("--dot") ? "/camera/get_thinckness" : "/camera/take_photo");
    // A JPEG starts with the bytes FF D8. Anything else is reported as the device's error text, or
    // as the HTTP status when the body is empty.
    if (r.status != 200 || r.body.size() < 2 || static_cast<unsigned char>(r.body[0]) != 0xFF ||
        static_cast<unsigned char>(r.body[1]) != 0xD8) {
        throw failure("photo: " + (r.body.empty() ? "HTTP " + std::to_string(r.status) : r.body));
    }
    // Truncates an existing file. The stream state checked after the write also covers a file that
    // could not be opened.
    std::ofstream f(out, std::ios::binary);
    f.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    if (!f) throw failure(out + ": cannot be written");
    printf("%s: %zu bytes\n", out.c_str(), r.body.size());
    if (a.opt().flags.count("--dot")) {
        // The dot position comes from a second request, made after the photo is saved.
        Json::Value d = checked(a.get("/camera/dot"), "dot");
        if (d["found"].asBool()) {
            printf("laser dot at %d, %d of %dx%d\n", d["x"].asInt(), d["y"].asInt(), d["width"].asInt(),
                   d["height"].asInt());
        } else {
            printf("no laser dot found\n");
        }
    }
    return 0;
}

std::string read_password() {
    std::string pwd;
    // On a terminal the prompt goes to standard error and echo is off while the one line is read,
    // then the saved settings are restored. Piped input gives its first line, with no prompt.
    if (isatty(STDIN_FILENO)) {
        fprintf(stderr, "password: ");
        termios t;
        tcgetattr(STDIN_FILENO, &t);
        termios quiet = t;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::getline(std::cin, pwd);
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
        fprintf(stderr, "\n");
    } else {
        std::getline(std::cin, pwd);
    }
    return pwd;
}

int cmd_wifi(api& a, const std::vector<std::string>& args) {
    // args[0] is "wifi" itself. list prints each network's signal strength and then its name, one
    // per line.
    if (args.size() >= 2 && args[1] == "list") {
        Json::Value v = checked(a.get("/network/list_wifi"), "wifi list");
        for (const auto& n : v["result"]) printf("%5s  %s\n", n["rssi"].asString().c_str(), n["ssid"].asString().c_str());
        return 0;
    }
    if (args.size() >= 3 && args[1] == "join") {
        Json::Value body;
        body["ssid"] = args[2];
        body["pwd"] = read_password();
        // Sent as compact JSON with the ssid and pwd members.
        Json::Value v = checked(a.post("/network/set_wifi", one_line(body)), "wifi join");
        printf("%s\n", one_line(v).c_str());
        return 0;
    }
    // Any other form is a failure whose message shows the two accepted forms.
    throw failure("wifi list | wifi join SSID");
}

int cmd_update(api& a, const std::string& path) {
    if (!a.opt().flags.count("--type")) throw failure("update needs --type N");
    // atoi turns a value that is not a number into 0, the package type.
    const int type = atoi(a.opt().flags.at("--type").c_str());
    if (type < 0 || type > 4) throw failure("--type is 0 to 4");
    const uint64_t size = file_size(path);
    progress_meter hashing("md5", size);
    uint64_t hashed = 0;
    const std::string md5 = read_with_md5(path, [&](const char*, size_t n) { hashing.update(hashed += n); });
    Json::Value v = json_reply(
        a.post_file("/ota/upload?upgrade_type=" + std::to_string(type) + "&md5=" + md5, path), "update upload");
    printf("upload: %s\n", one_line(v).c_str());
    if (v["code"].asInt() != 0) throw failure("update refused");
    // Type 1 ends at the upload, and nothing is started.
    if (type == 1) {
        printf("the new daemon runs from the next start of the device\n");
        return 0;
    }
    if (type == 4) {
        v = json_reply(a.get("/ota/mainboard"), "system update");
        printf("%s\n", one_line(v).c_str());
        // For the system image this route's success code is 4, not 0.
        if (v["code"].asInt() != 4) throw failure("system update failed");
        return 0;
    }
    // The firmware's outcome comes on the status channel.
    std::unique_ptr<status_channel> ch;
    // The channel is opened before the start request, so firmware messages sent right after it are
    // not missed.
    if (type == 2 || type == 3) ch = std::make_unique<status_channel>(a.opt());
    v = checked(a.get("/ota/start"), "update start");
    printf("start: %s\n", one_line(v).c_str());
    // Type 0 ends once the start reply is printed.
    if (!ch) return 0;
    for (;;) {
        auto m = ch->next();
        if (!m) throw failure("the status channel closed during the update");
        Json::Value msg = parse(*m);
        // Only ota messages matter; others are skipped without being printed.
        if (msg["type"].asString() != "ota") continue;
        const std::string action = msg["info"]["action"].asString();
        printf("%s\n", message_line(*m).c_str());
        fflush(stdout);
        // Any other ota action is printed, and the wait goes on.
        if (action == "success") return 0;
        if (action == "failure1" || action == "failure2") throw failure("the MCU rejected the firmware");
    }
}

options parse_args(int argc, char** argv) {
    options o;
    // true marks an option that takes the next word as its value.
    static const std::map<std::string, bool> known = {
        {"--host", true}, {"--port", true}, {"--ws-port", true}, {"--watch", false},
        {"--count", true}, {"--chunked", false}, {"--dot", false}, {"--type", true},
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Help is an empty failure, so it prints the usage and exits 2.
        if (a == "-h" || a == "--help") throw failure("");
        auto k = known.find(a);
        if (k == known.end()) {
            // An unknown word starting with -- is an error. Every other word, including one with a
            // single dash, is a positional argument, so options may come anywhere.
            if (a.rfind("--", 0) == 0) throw failure("unknown option " + a);
            o.args.push_back(a);
            continue;
        }
        std::string value;
        if (k->second) {
            if (i + 1 >= argc) throw failure(a + " needs a value");
            // The next word is taken as the value whatever it is, even one that starts with --.
            value = argv[++i];
        }
        // The three connection options set fields directly. The rest are stored in flags with
        // their value, empty for switches, and a repeated flag keeps its last value.
        if (a == "--host") o.host = value;
        else if (a == "--port") o.port = value;
        else if (a == "--ws-port") o.ws_port = value;
        else o.flags[a] = value;
    }
    // Without a command the result is the usage text.
    if (o.args.empty()) throw failure("");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        options o = parse_args(argc, argv);
        api a(o);
        // Each command checks its own argument count; a form that matches none falls through to
        // the usage.
        const std::string& cmd = o.args[0];
        if (cmd == "info") return cmd_info(a);
        if (cmd == "status") return cmd_status(a);
        if (cmd == "upload" && o.args.size() == 2) return cmd_upload(a, o.args[1]);
        if (cmd == "start" || cmd == "pause" || cmd == "resume" || cmd == "stop" || cmd == "home") {
            return cmd_control(a, cmd);
        }
        if (cmd == "photo" && o.args.size() == 2) return cmd_photo(a, o.args[1]);
        if (cmd == "wifi") return cmd_wifi(a, o.args);
        if (cmd == "update" && o.args.size() == 2) return cmd_update(a, o.args[1]);
        throw failure("");
    } catch (const failure& f) {
        if (*f.what()) {
            fprintf(stderr, "qrlo: %s\n", f.what());
        } else {
            fputs(k_usage, stderr);
        }
        // Exit 2 for the usage, 1 for a reported error.
        return *f.what() ? 1 : 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "qrlo: %s\n", e.what());
        return 1;
    }
}
