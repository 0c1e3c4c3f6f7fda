// The status channel's send queues, in-process: a client that never reads
// is dropped instead of holding up the others, and a new client gets the
// pushes that came while its upgrade was answered.
#include <atomic>
#include <thread>

#include "sim/sim_ws_client.h"
#include "status/ws_server.h"
#include "tests/unit/test_env.h"

namespace {
// The status server of this process on a free port, over a scratch board.
// (Each test runs in a process of its own: the server starts once.)
class StatusQueue : public ::testing::Test {
protected:
    void SetUp() override {
        sim_build_board(dir_.path());
        set_board_root(dir_.path());
        board_config().wlan_ifname = "lo";
        board_config().ws_port = 0;
        init_network();
        std::thread(thread_ws).detach();
        ASSERT_GT(ws_listen_port(), 0);
    }
    void TearDown() override { set_board_root(""); }
    scratch_dir dir_;
};
}  // namespace

TEST_F(StatusQueue, AStalledClientIsDroppedAndTheOthersGetEverything) {
    // (A connection is in the list from its accept on, before its upgrade
    // is answered.)
    ws_client reader(ws_listen_port());
    ASSERT_TRUE(reader.connected());
    ws_client silent(ws_listen_port());  // the newest: every push reaches it first
    ASSERT_TRUE(silent.connected());

    // Far more than the silent client's socket buffers and queue hold; the
    // reader takes each message before the next is pushed, so it is never
    // behind however slow the host.
    constexpr int k_messages = 600;
    int got = 0;
    for (; got < k_messages; ++got) {
        std::string m = std::to_string(got) + ":" + std::string(32 * 1024, 'x');
        report_ws_status(m.data(), m.size());
        auto r = reader.read(std::chrono::seconds(10));
        ASSERT_TRUE(r.has_value()) << "message " << got;
        ASSERT_EQ(*r, m);
    }
    // The silent client was dropped: what it can still read ends early.
    int silent_got = 0;
    while (silent.read(std::chrono::seconds(5))) ++silent_got;
    EXPECT_LT(silent_got, k_messages);
    EXPECT_FALSE(silent.connected());
}

// Pushes that come while a client's upgrade is being answered wait for it
// to complete; they do not end the new connection.
TEST_F(StatusQueue, PushesDuringTheUpgradeReachTheNewClient) {
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        const std::string m = "{\"info\":{\"action\":2},\"type\":\"control\"}";
        while (pushing) {
            report_ws_status(m.data(), m.size());
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (int i = 0; i < 40; ++i) {
        ws_client c(ws_listen_port());
        ASSERT_TRUE(c.connected()) << i;
        auto m = c.read(std::chrono::seconds(10));
        EXPECT_TRUE(m.has_value()) << "client " << i << ": " << c.error();
        if (!m) break;
    }
    pushing = false;
    pusher.join();
}
