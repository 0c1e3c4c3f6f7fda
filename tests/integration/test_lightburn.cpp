// The LightBurn bridge through the simulated device: the identification
// exchange, LightBurn mode, the pass-through both ways, and the MCU's
// report of the mode at start-up.
#include <gtest/gtest.h>

#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

using namespace std::chrono_literals;

namespace {

class LightBurn : public settled_device {
protected:
    // Everything LightBurn received so far, as one byte string.
    std::string received() {
        std::string all;
        for (auto& ev : events_named(sim(), "lightburn_rx")) {
            // Two hexadecimal digits per byte, a blank between bytes.
            const std::string hex = ev["hex"].asString();
            for (size_t i = 0; i + 1 < hex.size(); i += 3) {
                all += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
        }
        return all;
    }
    bool wait_received(size_t n) {
        return wait_until([&] { return received().size() >= n; }, 10s);
    }
    // Bytes the MCU took outside frames.
    std::string mcu_raw() {
        std::string all;
        for (auto& ev : events_named(sim(), "raw")) all += ev["text"].asString();
        return all;
    }
    size_t lightburn_acks() {
        size_t n = 0;
        for (auto& ev : events_named(sim(), "frame")) n += ev["kind"].asString() == "lightburn_ack";
        return n;
    }
    std::string gpio38() { return board_file("/sys/class/gpio/gpio38/value"); }
};

}  // namespace

// At every start-up the MCU says "M134S10": LightBurn mode is off, so the
// device does not switch the MCU into it.
TEST_F(LightBurn, TheStartUpReportOfModeOffChangesNothing) {
    EXPECT_TRUE(sim().wait_stdout("no lightburn mode"));
    EXPECT_EQ(lightburn_acks(), 0u);
    EXPECT_NE(sim().command("state").find("status_btn=4"), std::string::npos);
    EXPECT_EQ(json_of(http_get(sim().http_port(), "/process/status").body)["status"].asInt(), 4);

    // "M134S1" is the MCU asking for it: the frame 0xA5 0x00 (the status
    // word shows 5 until the idle mode's next pass); once the MCU confirms
    // with the code 0xA5, the device is in LightBurn mode.
    sim().command("mcu send M134S1\\n");
    ASSERT_TRUE(wait_until([&] { return lightburn_acks() == 1; }, 10s));
    sim().command("mcu bytes A5");
    EXPECT_TRUE(wait_until(
        [&] { return json_of(http_get(sim().http_port(), "/process/status").body)["status"].asInt() == 5; }, 10s));
}

TEST_F(LightBurn, IdentificationAndTheModeSwitch) {
    // "$I": the banner in 128 bytes, then "ok"; the state machine is asked
    // for Ready; nothing reaches the MCU.
    sim().command("lbn send $I\\n");
    const std::string banner = "[Brenvik Orvel,ver::1.0.21]\nok\n";
    ASSERT_EQ(banner.size(), 31u);
    const std::string expected = banner + std::string(97, '\0') + "ok\n";
    ASSERT_TRUE(wait_received(expected.size()));
    EXPECT_EQ(received(), expected);
    EXPECT_TRUE(sim().wait_state("mode=2"));
    EXPECT_EQ(mcu_raw(), "");

    // "G0 X1\n" is a command for the MCU: forwarded as it is.
    sim().command("lbn send G0 X1\\n");
    ASSERT_TRUE(wait_until([&] { return mcu_raw() == "G0 X1\n"; }, 10s)) << mcu_raw();
    EXPECT_EQ(gpio38(), "1\n");
    EXPECT_EQ(received(), expected);

    // Before the mode is on, the MCU's answer is the device's own.
    sim().command("lbn send ?");
    ASSERT_TRUE(wait_until([&] { return mcu_raw() == "G0 X1\n?"; }, 10s));
    size_t mark = sim().stdout_size();
    sim().command("mcu send <Idle|MPos:0,0,0>\\r\\n");
    EXPECT_TRUE(sim().wait_stdout("Idle|MPos", 10000ms, mark));
    EXPECT_EQ(received(), expected);

    // The short "G0": LightBurn mode, GPIO 38 low, "ok".
    sim().command("lbn send G0\\n");
    ASSERT_TRUE(wait_received(expected.size() + 3));
    EXPECT_EQ(received(), expected + "ok\n");
    EXPECT_EQ(gpio38(), "0\n");
    EXPECT_EQ(mcu_raw(), "G0 X1\n?");
    EXPECT_EQ(json_of(http_get(sim().http_port(), "/process/status").body)["status"].asInt(), 5);

    // Now the MCU's bytes go to LightBurn unchanged, and are not dispatched.
    mark = sim().stdout_size();
    sim().command("mcu send ok\\r\\nERR:20\\r\\n");
    const std::string relayed = "ok\r\nERR:20\r\n";
    ASSERT_TRUE(wait_received(expected.size() + 3 + relayed.size()));
    EXPECT_EQ(received(), expected + "ok\n" + relayed);
    EXPECT_EQ(sim().stdout_text().substr(mark).find("error:"), std::string::npos);
    EXPECT_EQ(json_of(http_get(sim().http_port(), "/error/get_error_status").body)["status"].asInt(), 0);
    // And LightBurn's go to the MCU.
    sim().command("lbn send G1 X5 F100\\n");
    ASSERT_TRUE(wait_until([&] { return mcu_raw() == "G0 X1\n?G1 X5 F100\n"; }, 10s)) << mcu_raw();
}
