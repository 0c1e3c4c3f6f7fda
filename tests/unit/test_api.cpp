// The API's conventions: the reply envelope, prefix dispatch with CORS
// headers, query strings and JSON bodies.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <set>

#include "api/routes.h"
#include "config/cfg_parse.h"
#include "core/startup.h"
#include "tests/unit/test_env.h"

namespace {
// Builds an IPv4 peer in a sockaddr_storage, with the port in network byte order, in the form that
// process() and print_client take.
sockaddr_storage ipv4_peer(const char* ip, int port) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &in->sin_addr);
    return ss;
}

protocol::HttpResponse dispatch(const std::string& target, const std::string& method = "GET") {
    protocol::HttpRequest req;
    req.set_target(target);
    req.set_method(method);
    protocol::HttpResponse resp;
    process(req, resp, ipv4_peer("192.168.42.7", 50123));
    return resp;
}

// The headers that a matched route adds; tests compare the whole vector, so both their order and
// their count are checked.
const std::vector<std::pair<std::string, std::string>> k_cors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Private-Network", "true"},
    {"Access-Control-Allow-Headers",
     "DNT,User-Agent,X-Requested-With,If-Modified-Since,Cache-Control,Content-Type,Range"},
};
}  // namespace

TEST(Envelope, ExactBytes) {
    // The writer's exact format: tab indentation, " : " between key and value, and no newline
    // after the closing brace.
    EXPECT_EQ(envelope(0, "ok"), "{\n\t\"code\" : 0,\n\t\"result\" : \"ok\"\n}");
    Json::Value v(Json::objectValue);
    v["result"] = "ok";
    v["code"] = 1;
    v["cal_md5"] = "ABC";
    v["name"] = "\xC3\xA9t\xC3\xA9";
    v["distance"] = static_cast<double>(12.3f);
    EXPECT_EQ(json_write(v),
              "{\n\t\"cal_md5\" : \"ABC\",\n\t\"code\" : 1,\n\t\"distance\" : 12.300000190734863,\n"
              "\t\"name\" : \"\\u00e9t\\u00e9\",\n\t\"result\" : \"ok\"\n}");
}

TEST(Dispatch, PrefixMatchingAndCorsHeaders) {
    // Matching is by prefix of the target, so a query string or extra characters after the route
    // path still reach the handler.
    for (const char* target : {"/process/status", "/process/status?x=1", "/process/statusXYZ"}) {
        auto resp = dispatch(target);
        EXPECT_EQ(resp.headers, k_cors) << target;
        EXPECT_NE(resp.body.find("\"status\""), std::string::npos) << target;
    }
    // Matching is case-sensitive, and a target shorter than every route matches none; an unmatched
    // target gets no headers and an empty body.
    for (const char* target : {"/Process/status", "/", "", "/process"}) {
        auto resp = dispatch(target);
        EXPECT_TRUE(resp.headers.empty()) << target;
        EXPECT_EQ(resp.body, "") << target;
    }
    // Any method runs the handler, a preflight too.
    EXPECT_EQ(dispatch("/process/status", "OPTIONS").headers, k_cors);
}

TEST(Dispatch, TableHasEveryRouteOnce) {
    std::set<std::string> paths;
    for (const auto& row : api_route_table) {
        ASSERT_EQ(row.path[0], '/');
        ASSERT_NE(row.handler, nullptr);
        paths.insert(row.path);
    }
    // The application's 36 routes, then our two additions.
    EXPECT_EQ(paths.size(), 38u);
    // No path begins another, so at most one row matches.
    for (const auto& a : paths) {
        for (const auto& b : paths) {
            if (a != b) {
                EXPECT_NE(b.rfind(a, 0), 0u) << a << " begins " << b;
            }
        }
    }
    // Fixed indices pin the row order: the last two rows come after the application's 36.
    EXPECT_STREQ(api_route_table[0].path, "/device/info");
    EXPECT_STREQ(api_route_table[19].path, "/process/upload");
    EXPECT_STREQ(api_route_table[35].path, "/error/logfile");
    EXPECT_STREQ(api_route_table[36].path, "/process/progress");
    EXPECT_STREQ(api_route_table[37].path, "/camera/dot");
}

class DispatchLog : public rooted_test {};

TEST_F(DispatchLog, LogsThePeerAndTheRowPath) {
    setup_loggers();
    testing::internal::CaptureStdout();
    dispatch("/process/control?action=7");
    std::string out = testing::internal::GetCapturedStdout();
    // The peer line gives the family as a number, and AF_INET is 2 on Linux.
    EXPECT_NE(out.find("family:2,ip:192.168.42.7,port:50123\n"), std::string::npos);
    // Logged and flushed at once, with the row's path and not the query.
    EXPECT_NE(read("/overlay/work/logfile.txt").find("[I]uri:192.168.42.7:/process/control\n"),
              std::string::npos);
    // Not IPv4: served, but no log line and no peer text.
    sockaddr_storage v6{};
    // Only ss_family is set; print_client returns empty text for any family other than IPv4.
    v6.ss_family = AF_INET6;
    EXPECT_EQ(print_client(v6), "");
}

TEST(Query, Parsing) {
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(parse_http_query_param(""), M{});
    // A key without "=" gets an empty value, and a trailing "&" yields one empty key with an empty
    // value.
    EXPECT_EQ(parse_http_query_param("action=1&x"), (M{{"action", "1"}, {"x", ""}}));
    EXPECT_EQ(parse_http_query_param("a=1&"), (M{{"a", "1"}, {"", ""}}));
    // Values are not percent- or plus-decoded, and a value is split only at its first "=".
    EXPECT_EQ(parse_http_query_param("a=%20+b"), (M{{"a", "%20+b"}}));
    EXPECT_EQ(parse_http_query_param("md5=ab=cd"), (M{{"md5", "ab=cd"}}));
    // Duplicate keys throw; "a=1&&&b=2" and "&" each produce the empty key twice, which counts as
    // a duplicate.
    for (const char* bad : {"a=1&a=2", "a=1&&&b=2", "&"}) {
        try {
            parse_http_query_param(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Bad key in the query string!");
        }
    }
    // A target without "?" is parsed whole.
    protocol::HttpRequest req;
    req.set_target("/process/control");
    M params;
    // With no "?" the whole target is parsed as the query, giving a key equal to the path; a
    // missing action then reads as atoi("") = 0.
    ASSERT_TRUE(request_query(&req, params));
    EXPECT_EQ(params, (M{{"/process/control", ""}}));
    EXPECT_EQ(atoi(params["action"].c_str()), 0);
    req.set_target("/process/control?action=1&action=2");
    testing::internal::CaptureStdout();
    // request_query catches the parse error, prints its message and returns false.
    EXPECT_FALSE(request_query(&req, params));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad key in the query string!\n");
}

TEST(JsonBody, ParseRules) {
    protocol::HttpRequest req;
    Json::Value root;
    int n;
    std::string s;
    // The JSON reader accepts comments inside the body.
    req.set_body("{ // comments are fine\n \"x\": 3, \"name\": \"a\" }");
    ASSERT_TRUE(read_json_body(&req, root));
    EXPECT_TRUE(json_int(root, "x", n));
    EXPECT_EQ(n, 3);
    // A missing member counts as success and gives 0 or an empty string.
    EXPECT_TRUE(json_int(root, "missing", n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(json_string(root, "missing", s));
    EXPECT_EQ(s, "");
    // Wrong types never throw out of the handler.
    req.set_body("{\"x\": \"text\", \"a\": [1], \"big\": 99999999999}");
    ASSERT_TRUE(read_json_body(&req, root));
    // A string, an array or a number beyond the int range returns false instead of throwing.
    EXPECT_FALSE(json_int(root, "x", n));
    EXPECT_FALSE(json_int(root, "a", n));
    EXPECT_FALSE(json_int(root, "big", n));
    EXPECT_FALSE(json_string(root, "a", s));
    // Not an object, or not JSON at all.
    for (const char* body : {"[1,2]", "3", "null", "{", ""}) {
        req.set_body(body);
        EXPECT_FALSE(read_json_body(&req, root)) << body;
    }
    // The body ends at its first NUL byte.
    req.set_body(std::string("{\"x\": 5}\0garbage", 16));
    ASSERT_TRUE(read_json_body(&req, root));
    EXPECT_EQ(root["x"].asInt(), 5);
}

TEST(Digest, ExpectedDigestFromTheTarget) {
    // The digest is everything after the first "=", "&" included; a target with no "=" comes back
    // whole.
    EXPECT_EQ(expected_digest("/process/upload?md5=ABC"), "ABC");
    EXPECT_EQ(expected_digest("/x?any=ABC&b=2"), "ABC&b=2");
    EXPECT_EQ(expected_digest("/process/upload"), "/process/upload");
}

// A name or type that could not be stored is reported as a failure, and
// the identity the device shows stays as it was.
class VersionFile : public rooted_test {};

TEST_F(VersionFile, NameAndTypeFailWhenVersionJsonCannotTakeThem) {
    // Builds a request with only a body and returns the handler's reply text.
    auto set = [](std::string (*handler)(protocol::HttpRequest*), const std::string& body) {
        protocol::HttpRequest req;
        req.set_body(body);
        return handler(&req);
    };
    const std::string good = read("/etc/qrlo/version.json");
    ASSERT_FALSE(good.empty());
    // The identity object from before any change, compared after each row to show that a failed
    // set changed nothing.
    const Json::Value before = cfg_parse().get_basic_info();
    const struct {
        const char* name;
        std::function<void()> spoil;
    } rows[] = {
        {"missing", [&] { std::filesystem::remove(rooted("/etc/qrlo/version.json")); }},
        {"does not parse", [&] { put("/etc/qrlo/version.json", "{\"name\": "); }},
        {"not an object", [&] { put("/etc/qrlo/version.json", "[1, 2]"); }},
        {"nested beyond the reader", [&] { put("/etc/qrlo/version.json", std::string(5000, '[')); }},
        {"a directory in its place",
         [&] {
             // Puts a directory at the file's path, so the file can be neither opened nor
             // replaced.
             std::filesystem::remove(rooted("/etc/qrlo/version.json"));
             put("/etc/qrlo/version.json/x", "");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.spoil();
        // Each row must make both handlers reply with code 1 and "fail".
        EXPECT_EQ(set(setdevicename, "{\"name\": \"other\"}"), envelope(1, "fail"));
        EXPECT_EQ(set(setdevicetype, "{\"dev_type\": \"T2\"}"), envelope(1, "fail"));
        // remove_all, since the last row leaves a directory where the file should be.
        std::filesystem::remove_all(rooted("/etc/qrlo/version.json"));
        put("/etc/qrlo/version.json", good);
        EXPECT_EQ(cfg_parse().get_basic_info(), before);
    }
    // Once the file is restored, the same request succeeds, so the earlier failures came from the
    // spoiled file alone.
    EXPECT_EQ(set(setdevicename, "{\"name\": \"other\"}"), envelope(0, "ok"));
    EXPECT_EQ(cfg_parse().get_basic_info()["name"].asString(), "other");
}
