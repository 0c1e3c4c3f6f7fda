// The status channel on the WebSocket port: pushes as the device moves,
// several clients, "/rest", static files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim_http_client.h"
#include "sim/sim_ws_client.h"
#include "tests/integration/it_util.h"

namespace {

using namespace std::chrono_literals;

// Reads messages until one has this type and action (or time runs out).
bool wait_message(ws_client& ws, const std::string& type, const Json::Value& action,
                  std::chrono::milliseconds timeout = 10000ms) {
    // The deadline is fixed once, so reads that return messages of other types use up the same
    // overall timeout instead of restarting it. It is checked only between reads, and each read
    // waits up to 500 ms.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = ws.read(500ms);
        // An empty read while still connected is only a quiet interval, so the loop goes on. An
        // empty read after the connection has ended can never succeed, so the function fails at
        // once instead of idling until the deadline.
        if (!m && !ws.connected()) {
            ADD_FAILURE() << "the connection ended: " << ws.error();
            return false;
        }
        if (!m) continue;
        Json::Value v = json_of(*m);
        // A message of any other type or action is read and dropped. A later call cannot see it
        // again.
        if (v["type"].asString() == type && v["info"]["action"] == action) return true;
    }
    return false;
}

// The lines that the push's walk over the connections prints.
std::string walk_lines(const std::string& out) {
    // Each kept line keeps its trailing newline, so callers can search the result for several
    // consecutive lines as one string. A final line without a newline is kept as well.
    std::string walk;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        if (line.rfind("client ip:", 0) == 0 || line.rfind("mg connect next ip:", 0) == 0 ||
            line.find("no remote device connect!") != std::string::npos) {
            walk += line;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return walk;
}

class StatusChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh simulator in its own scratch directory. dir_ is declared before
        // sim_, so it is built first and destroyed after the simulator has gone.
        sim_ = std::make_unique<sim_driver>(QRLO_SIM_BINARY, dir_.path(), 0.2);
        ASSERT_TRUE(sim_->start()) << sim_->stderr_text();
        ASSERT_GT(sim_->ws_port(), 0);
        ASSERT_TRUE(settle(*sim_));
    }
    sim_driver& sim() { return *sim_; }
    scratch_dir dir_{"qrlo_it"};
    std::unique_ptr<sim_driver> sim_;
};

}  // namespace

TEST_F(StatusChannel, StartMessageExactText) {
    ws_client ws(sim().ws_port());
    ASSERT_TRUE(ws.connected());
    // Waiting for the device to log the new client makes sure it is registered before the push.
    // Otherwise the push could find no client and the read would time out.
    ASSERT_TRUE(sim().wait_stdout("new ip raw:127.0.0.1"));
    http_get(sim().http_port(), "/process/start");
    auto m = ws.read(5000ms);
    ASSERT_TRUE(m.has_value()) << ws.error() << "\n" << sim().stdout_text();
    // The whole text is compared, so the key order, the tab indentation and the spacing around
    // colons are all part of the check.
    EXPECT_EQ(*m, "{\n\t\"info\" : \n\t{\n\t\t\"action\" : 2\n\t},\n\t\"type\" : \"control\"\n}");
}

TEST_F(StatusChannel, MessagesAsTheDeviceMoves) {
    ws_client ws(sim().ws_port());
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(sim().wait_stdout("new ip raw:127.0.0.1"));

    sim().command("lid open");
    EXPECT_TRUE(wait_message(ws, "cap", 0));
    sim().command("lid close");
    EXPECT_TRUE(wait_message(ws, "cap", 1));

    sim().command("mcu send ERR:13\\n");
    EXPECT_TRUE(wait_message(ws, "error", 13));
    sim().command("mcu send M130ERROR_3\\n");
    EXPECT_TRUE(wait_message(ws, "focus", 3));

    // A job: working (0), paused (1), working again (0), finished (3).
    sim().command("mcu delay 40");
    std::string job = gcode_of_size(60000);
    std::string md5 = md5_hex(job.data(), job.size());
    ASSERT_EQ(json_of(http_post(sim().http_port(), "/process/upload?md5=" + md5, job).body)["code"].asInt(), 0);
    // The upload loads the job and reaches mode 2. The working message is expected only after the
    // simulated button press.
    ASSERT_TRUE(sim().wait_state("mode=2"));
    sim().command("press 200");
    EXPECT_TRUE(wait_message(ws, "control", 0));
    http_get(sim().http_port(), "/process/control?action=0");
    EXPECT_TRUE(wait_message(ws, "control", 1));
    // The paused mode reports on its way in, before it is the mode: the
    // resume waits until it is.
    ASSERT_TRUE(sim().wait_state("mode=6"));
    http_get(sim().http_port(), "/process/control?action=3");
    EXPECT_TRUE(wait_message(ws, "control", 0));
    // The finish comes only after the remaining packets pass at the MCU delay set above, hence the
    // longer timeout.
    EXPECT_TRUE(wait_message(ws, "control", 3, 20000ms));

    // Errors 20 and 21 are sent twice.
    sim().command("mcu send ERR:21\\n");
    // Each wait consumes one message, so both copies of error 21 must arrive for both waits to
    // pass.
    EXPECT_TRUE(wait_message(ws, "error", 21));
    EXPECT_TRUE(wait_message(ws, "error", 21));
    if (HasFailure()) {
        std::string out = sim().stdout_text();
        // Only the last 6000 characters are printed on failure, and a shorter output is printed
        // whole.
        printf("%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    }
}

TEST_F(StatusChannel, EveryClientGetsEachPushAndClosedOnesAreLeftOut) {
    ws_client older(sim().ws_port());
    ASSERT_TRUE(sim().wait_stdout("new ip raw:127.0.0.1"));
    // The mark is taken before the second connection. Without it, the first client's identical log
    // line would satisfy the wait at once.
    size_t mark = sim().stdout_size();
    ws_client newer(sim().ws_port());
    ASSERT_TRUE(sim().wait_stdout("new ip raw:127.0.0.1", 5000ms, mark));

    mark = sim().stdout_size();
    http_get(sim().http_port(), "/process/start");
    EXPECT_TRUE(newer.read(5000ms).has_value());
    EXPECT_TRUE(older.read(5000ms).has_value());
    // The walk went from the newest to the oldest client, then reached the
    // listener.
    ASSERT_TRUE(sim().wait_stdout("no remote device connect!1", 5000ms, mark));
    // (The HTTP worker traces the same request meanwhile: only the walk's
    // own lines are compared.)
    std::string walk = walk_lines(sim().stdout_text().substr(mark));
    // These three lines in this order show two clients visited, with one step from the first to
    // the next.
    EXPECT_NE(walk.find("client ip:127.0.0.1\nmg connect next ip:127.0.0.1\nclient ip:127.0.0.1\n"),
              std::string::npos)
        << walk;

    // The newest client goes; the next push reaches the older one only.
    newer.close();
    ASSERT_TRUE(sim().wait_stdout("connection closed ip:127.0.0.1", 5000ms, mark));
    mark = sim().stdout_size();
    http_get(sim().http_port(), "/process/start");
    EXPECT_TRUE(older.read(5000ms).has_value());
    ASSERT_TRUE(sim().wait_stdout("no remote device connect!1", 5000ms, mark));
    walk = sim().stdout_text().substr(mark);
    // With one client left, the walk has no step to a next client.
    EXPECT_EQ(walk.find("mg connect next ip"), std::string::npos) << walk;

    // A text frame from a client changes nothing. (The idle mode shows
    // status 4 again after "/process/start": the state is taken after that.)
    ASSERT_TRUE(sim().wait_state("mode=0 status_btn=4"));
    std::string before = sim().command("state");
    older.send_text("{\"action\": 2}");
    older.send_text("pause");
    http_get(sim().http_port(), "/process/status");
    EXPECT_EQ(sim().command("state"), before);
    http_get(sim().http_port(), "/process/start");
    EXPECT_TRUE(older.read(5000ms).has_value());
}

TEST_F(StatusChannel, NoClientDropsTheMessage) {
    size_t mark = sim().stdout_size();
    http_get(sim().http_port(), "/process/start");
    // With no client connected, the walk ends at the listener, which reports the wildcard address
    // and a count of 0.
    EXPECT_TRUE(sim().wait_stdout("0.0.0.0 no remote device connect!0", 5000ms, mark));
}

TEST_F(StatusChannel, RestAndStaticFiles) {
    const std::string www = sim().root() + "/overlay/work/www";
    ASSERT_TRUE(write_file_atomic(www + "/index.html", "<h1>engraver</h1>"));
    ASSERT_TRUE(write_file_atomic(www + "/app.js", "let x = 1;"));
    ASSERT_TRUE(write_file_atomic(www + "/.secret", "hidden"));
    mkdir((www + "/empty").c_str(), 0755);
    ASSERT_EQ(symlink((sim().root() + "/etc/qrlo").c_str(), (www + "/link").c_str()), 0);

    int port = sim().ws_port();
    // "/rest" and the static files are served on the WebSocket port, not on the HTTP API port.
    http_reply r = http_get(port, "/rest");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"result\": 123}\n");

    r = http_get(port, "/app.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "let x = 1;");
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    EXPECT_EQ(http_get(port, "/").body, "<h1>engraver</h1>");
    // Hidden files, plain and percent-encoded parent paths, a symlink out of the web root,
    // directories and missing files must all give 404. None may leak the board's serial file.
    for (const char* refused : {"/.secret", "/../../etc/qrlo/sn.json", "/%2e%2e/%2e%2e/etc/qrlo/sn.json",
                                "/link/sn.json", "/empty", "/empty/", "/missing.html",
                                "/..%2f..%2fetc/openwrt_release"}) {
        r = http_get(port, refused);
        EXPECT_EQ(r.status, 404) << refused;
        EXPECT_EQ(r.body.find("factory_sn"), std::string::npos) << refused;
    }
}
