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
        board_config().listen_address = "127.0.0.1";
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

// A client on neither accepted network is skipped by the walk and never
// written to; the clients on either side of it get every push.
TEST_F(StatusQueue, AForeignClientIsSkippedNotASilencer) {
    ws_client oldest(ws_listen_port());
    ws_client foreign_middle(ws_listen_port(), "/websocket", "127.0.1.5");
    ws_client middle(ws_listen_port());
    ws_client foreign_newest(ws_listen_port(), "/websocket", "127.0.1.6");
    for (auto* c : {&oldest, &foreign_middle, &middle, &foreign_newest}) ASSERT_TRUE(c->connected());
    for (int i = 0; i < 3; ++i) {
        std::string m = "push " + std::to_string(i);
        report_ws_status(m.data(), m.size());
        EXPECT_EQ(middle.read(std::chrono::seconds(10)).value_or(""), m);
        EXPECT_EQ(oldest.read(std::chrono::seconds(10)).value_or(""), m);
    }
    EXPECT_FALSE(foreign_middle.read(std::chrono::milliseconds(300)).has_value());
    EXPECT_FALSE(foreign_newest.read(std::chrono::milliseconds(10)).has_value());
    EXPECT_TRUE(foreign_middle.connected());
}

// At most 64 clients: at the cap the oldest connection that is not a
// WebSocket goes; when all are WebSockets the newcomer is turned away.
TEST_F(StatusQueue, ClientsAreCapped) {
    auto plain = std::make_unique<ws_client>(ws_listen_port(), "/rest");  // not upgraded
    std::vector<std::unique_ptr<ws_client>> clients;
    for (int i = 0; i < k_ws_max_clients - 1; ++i) {
        clients.push_back(std::make_unique<ws_client>(ws_listen_port()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // The cap is reached: the plain connection makes room.
    clients.push_back(std::make_unique<ws_client>(ws_listen_port()));
    ASSERT_TRUE(clients.back()->connected());
    ws_client refused(ws_listen_port());
    EXPECT_FALSE(refused.connected());
    std::string m = "to all";
    report_ws_status(m.data(), m.size());
    for (auto& c : clients) EXPECT_EQ(c->read(std::chrono::seconds(10)).value_or(""), m);
    // One goes: there is room again.
    clients.front()->close();
    clients.erase(clients.begin());
    bool again = false;
    for (int tries = 0; tries < 200 && !again; ++tries) {
        ws_client c(ws_listen_port());
        again = c.connected();
        if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(again);
}

// A client message beyond 64 KiB closes that connection only.
TEST_F(StatusQueue, AnOversizedClientMessageClosesItsConnection) {
    ws_client big(ws_listen_port());
    ws_client fine(ws_listen_port());
    ASSERT_TRUE(big.connected());
    fine.send_text(std::string(60 * 1024, 'f'));
    big.send_text(std::string(65 * 1024 + 1, 'b'));
    EXPECT_FALSE(big.read(std::chrono::seconds(10)).has_value());
    EXPECT_FALSE(big.connected());
    std::string m = "still here";
    report_ws_status(m.data(), m.size());
    EXPECT_EQ(fine.read(std::chrono::seconds(10)).value_or(""), m);
}
