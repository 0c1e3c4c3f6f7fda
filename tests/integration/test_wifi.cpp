// Wi-Fi provisioning through the simulated device and its simulated
// wpa_supplicant: scans as the application sees them, one at a time, and
// joins that write the supplicant's file and restart it, or are refused.
#include <gtest/gtest.h>

#include <future>

#include "net/wifi_backend.h"
#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

using namespace std::chrono_literals;

namespace {

const std::string k_header = "bssid / frequency / signal level / flags / ssid\n";

class Wifi : public settled_device {
protected:
    void scan_results(const std::string& text) {
        const std::string file = sim().root() + "/sim/scan.txt";
        ASSERT_TRUE(write_file_atomic(file, text));
        ASSERT_EQ(sim().command("wifi scan " + file), "sim: ok wifi scan");
    }
    http_reply list() { return http_get(sim().http_port(), "/network/list_wifi"); }
    http_reply join(const std::string& body) { return http_post(sim().http_port(), "/network/set_wifi", body); }
    std::string conf() { return board_file("/etc/wifi/wpa_supplicant.conf"); }
};

}  // namespace

TEST_F(Wifi, ScansAsTheApplicationSeesThem) {
    scan_results(k_header +
                 "00:11:22:33:44:55\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tqrlo-lab\n"
                 "66:77:88:99:aa:bb\t5180\t-100\t[ESS]\t\\xe4\\xb8\\xad\n"
                 "66:77:88:99:aa:bc\t2437\t-60\t[ESS]\t\n"
                 "66:77:88:99:aa:bd\t2437\t-61\t[ESS]\ta]b\n"
                 "no signal here\n"
                 "66:77:88:99:aa:be\t2437\tstrong\t[ESS]\tx\n");
    http_reply r = list();
    Json::Value v = json_of(r.body);
    EXPECT_EQ(v["code"].asInt(), 0) << r.body;
    ASSERT_EQ(v["result"].size(), 4u) << r.body;
    EXPECT_EQ(v["result"][0]["ssid"].asString(), "qrlo-lab");
    EXPECT_EQ(v["result"][0]["rssi"].asString(), "-45 ");
    // The escapes of E4 B8 AD are one character, which the reply writes as
    // a JSON escape.
    EXPECT_EQ(v["result"][1]["ssid"].asString(), "\xe4\xb8\xad");
    EXPECT_NE(r.body.find("\"\\u4e2d\""), std::string::npos) << r.body;
    EXPECT_EQ(v["result"][1]["rssi"].asString(), "-100");
    // An empty name is one blank; a "]" in a name stays part of it.
    EXPECT_EQ(v["result"][2]["ssid"].asString(), " ");
    EXPECT_EQ(v["result"][3]["ssid"].asString(), "a]b");

    // Only the header, or a failing scan: code 2.
    scan_results(k_header);
    EXPECT_EQ(list().body, "{\n\t\"code\" : 2\n}");
    sim().command("wifi fail");
    EXPECT_EQ(list().body, "{\n\t\"code\" : 2\n}");
}

// A scan while one runs is answered at once; of two sent together, one
// scans.
TEST_F(Wifi, OneScanAtATime) {
    sim().command("wifi delay 1500");
    for (int round = 0; round < 2; ++round) {
        auto a = std::async(std::launch::async, [&] { return json_of(list().body)["code"].asInt(); });
        auto b = std::async(std::launch::async, [&] { return json_of(list().body)["code"].asInt(); });
        int ca = a.get(), cb = b.get();
        EXPECT_EQ(std::min(ca, cb), 0);
        EXPECT_EQ(std::max(ca, cb), 1);
    }
    size_t scans = 0;
    for (auto& ev : events_named(sim(), "wifi_request")) scans += ev["cmd"].asString() == "SCAN";
    EXPECT_EQ(scans, 2u);
}

TEST_F(Wifi, AJoinWritesTheFileAndRestartsTheSupplicant) {
    Json::Value r = json_of(join("{\"ssid\": \"home net\", \"pwd\": \"s3cret pass\"}").body);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(r["result"].asString(), "ok");
    // The simulator's wlan0 is the loopback interface.
    EXPECT_EQ(r["wlan0_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(conf(),
              "ctrl_interface=/etc/wifi/sockets\ndisable_scan_offload=1 \nupdate_config=1 \n"
              "wowlan_triggers=any \nnetwork={ \nssid=\"home net\"\nscan_ssid=1\npsk=\"s3cret pass\"\n}\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "killall wpa_supplicant",
                              "wpa_supplicant -Dnl80211 -iwlan0 -c/etc/wifi/wpa_supplicant.conf &",
                              "udhcpc -i wlan0 &"}));

    r = json_of(join("{\"ssid\": \"open\"}").body);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_NE(conf().find("ssid=\"open\"\nscan_ssid=1\nkey_mgmt=NONE\n}\n"), std::string::npos) << conf();
    const std::string kept = conf();
    const size_t ran = commands().size();

    // Refused: the file and the supplicant stay as they were.
    const std::string refused[] = {
        "{\"ssid\": \"a\\\"b\", \"pwd\": \"x\"}",
        "{\"ssid\": \"a\", \"pwd\": \"x\\ny\"}",
        "{\"ssid\": \"a\\r\", \"pwd\": \"x\"}",
        "{\"ssid\": \"a\\u0001\", \"pwd\": \"x\"}",
        "{\"ssid\": \"a\", \"pwd\": \"" + std::string(1017, 'p') + "\"}",
        "{\"ssid\": [1], \"pwd\": \"x\"}",
        "not json",
    };
    for (const auto& body : refused) {
        EXPECT_EQ(join(body).body, "{\n\t\"code\" : 1,\n\t\"result\" : \"fail\"\n}") << body.substr(0, 40);
    }
    EXPECT_EQ(conf(), kept);
    EXPECT_EQ(commands().size(), ran);
    // 1,016 characters are taken.
    EXPECT_EQ(json_of(join("{\"ssid\": \"a\", \"pwd\": \"" + std::string(1016, 'p') + "\"}").body)["code"].asInt(), 0);
}

TEST(WifiText, WpaLinesAndEvents) {
    std::string out;
    ASSERT_TRUE(wpa_scan_line("00:11:22:33:44:55\t2412\t-45\t[ESS]\tlab", out));
    EXPECT_EQ(out.substr(22, 4), "-45 ");
    EXPECT_EQ(out.substr(out.rfind(']') + 2), "lab");
    EXPECT_FALSE(wpa_scan_line("00:11:22:33:44:55\t2412", out));
    EXPECT_FALSE(wpa_scan_line("00:11:22:33:44:55\t2412\t\t[ESS]\tlab", out));

    wifi_event_record e;
    ASSERT_TRUE(wpa_event_record("<3>CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=15", e));
    EXPECT_EQ(e.state, 4);
    EXPECT_EQ(e.reason, 15);
    ASSERT_TRUE(wpa_event_record("<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed", e));
    EXPECT_EQ(e.state, 5);
    ASSERT_TRUE(wpa_event_record("<3>Trying to associate with 00:11:22:33:44:55 (SSID='lab' freq=2412 MHz)", e));
    EXPECT_EQ(e.state, 2);
    EXPECT_EQ(e.ssid, "lab");
    EXPECT_FALSE(wpa_event_record("<2>CTRL-EVENT-SCAN-RESULTS ", e));
}

// The supplicant's events during a scan reach the event callback: a
// connection to the AP starts the DHCP client, a disconnection is reported
// with its reason.
TEST_F(Wifi, SupplicantEvents) {
    sim().command("wifi delay 2000");
    auto scan = std::async(std::launch::async, [&] { return json_of(list().body)["code"].asInt(); });
    ASSERT_TRUE(sim().wait_event([](const Json::Value& ev) {
        return ev["event"] == "wifi_request" && ev["cmd"] == "SCAN";
    }));
    size_t mark = sim().stdout_size();
    sim().command("wifi event 3 CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=15");
    sim().command("wifi event 3 CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed");
    EXPECT_TRUE(sim().wait_stdout("Disconnected,the reason:4-way handshake timeout", 10000ms, mark));
    EXPECT_TRUE(sim().wait_stdout("Connected to the AP(00:11:22:33:44:55)", 10000ms, mark));
    EXPECT_EQ(scan.get(), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"udhcpc -i wlan0 &"}));
}
