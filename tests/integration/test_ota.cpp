// Updates through the simulated device: both MCUs' firmware end to end with
// the status-channel messages, rejections and a silent MCU, update packages
// (the daemon installed, hostile members refused), and LightBurn mode left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sim/sim_http_client.h"
#include "sim/sim_board.h"
#include "sim/sim_ws_client.h"
#include "tests/integration/it_util.h"
#include "tests/tar_writer.h"

using namespace std::chrono_literals;

namespace {

std::string image_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string md5_of(const std::string& s) { return md5_hex(s.data(), s.size()); }

class Ota : public settled_device {
protected:
    Json::Value upload(int type, const std::string& body, std::string digest = {}) {
        if (digest.empty()) digest = md5_of(body);
        return json_of(http_post(sim().http_port(),
                                 "/ota/upload?upgrade_type=" + std::to_string(type) + "&md5=" + digest, body)
                           .body);
    }
    Json::Value get(const std::string& target) { return json_of(http_get(sim().http_port(), target).body); }
    int ota_status() { return get("/ota/status")["code"].asInt(); }
    // The "ota" actions pushed to the client, in order, until `last` came.
    std::vector<std::string> ota_actions(ws_client& ws, const std::string& last) {
        std::vector<std::string> out;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = ws.read(500ms);
            if (!m) continue;
            Json::Value v = json_of(*m);
            if (v["type"].asString() != "ota") continue;
            out.push_back(v["info"]["action"].asString());
            if (out.back() == last) break;
        }
        return out;
    }
    std::vector<Json::Value> images() { return events_named(sim(), "ota_image"); }
    size_t requests() { return events_named(sim(), "ota_request").size(); }
    bool exists(const std::string& device_path) { return file_exists(sim().root() + device_path); }
};

}  // namespace

// Both images, end to end: each arrives byte for byte at its MCU, the
// messages come in order and "/ota/status" ends at 4.
TEST_F(Ota, BothImagesEndToEnd) {
    const std::string mcu1 = image_of(1025, 1);
    const std::string mcu2 = image_of(3000, 2);
    ws_client ws(sim().ws_port());
    ASSERT_TRUE(ws.connected());
    EXPECT_EQ(ota_status(), 0);
    EXPECT_EQ(upload(3, mcu2)["code"].asInt(), 0);
    EXPECT_EQ(upload(2, mcu1)["code"].asInt(), 0);
    EXPECT_EQ(ota_status(), 2);
    EXPECT_EQ(get("/ota/start")["code"].asInt(), 0);

    EXPECT_EQ(ota_actions(ws, "success"), (std::vector<std::string>{"success1", "success2", "success"}));
    ASSERT_TRUE(wait_until([&] { return images().size() == 2 && ota_status() == 4; }, 20s));
    auto im = images();
    EXPECT_EQ(im[0]["mcu"].asInt(), 1);
    EXPECT_EQ(im[0]["size"].asUInt(), mcu1.size());
    EXPECT_EQ(im[0]["md5"].asString(), md5_of(mcu1));
    EXPECT_EQ(im[1]["mcu"].asInt(), 2);
    EXPECT_EQ(im[1]["md5"].asString(), md5_of(mcu2));
    EXPECT_TRUE(board_file("/sim/mcu1.bin") == mcu1);  // byte for byte
    EXPECT_TRUE(board_file("/sim/mcu2.bin") == mcu2);  // byte for byte
    EXPECT_TRUE(sim().wait_event_named("ota_apprun"));
    EXPECT_FALSE(exists("/mnt/UDISK/update/mcu1.bin"));
    EXPECT_FALSE(exists("/mnt/UDISK/update/mcu2.bin"));
}

// A rejected image stays, with the state, so that "/ota/start" retries it.
TEST_F(Ota, ARejectedImageIsRetried) {
    const std::string mcu1 = image_of(2000, 3);
    ws_client ws(sim().ws_port());
    sim().command("ota reject 1");
    ASSERT_EQ(upload(2, mcu1)["code"].asInt(), 0);
    ASSERT_EQ(get("/ota/start")["code"].asInt(), 0);
    EXPECT_EQ(ota_actions(ws, "failure1"), std::vector<std::string>{"failure1"});
    EXPECT_EQ(ota_status(), 2);
    EXPECT_TRUE(exists("/mnt/UDISK/update/mcu1.bin"));
    ASSERT_EQ(images().size(), 1u);
    EXPECT_FALSE(images()[0]["accepted"].asBool());

    ASSERT_EQ(get("/ota/start")["code"].asInt(), 0);
    // Without an MCU 2 image the one message carries the last action.
    EXPECT_EQ(ota_actions(ws, "success"), std::vector<std::string>{"success"});
    ASSERT_TRUE(wait_until([&] { return images().size() == 2; }, 10s));
    EXPECT_TRUE(images()[1]["accepted"].asBool());
    EXPECT_TRUE(board_file("/sim/mcu1.bin") == mcu1);  // byte for byte
    EXPECT_EQ(ota_status(), 4);
}

// An MCU that stops answering stops the transfer where it is; a new
// request starts it again from the first packet.
TEST_F(Ota, ASilentTransferIsRestarted) {
    const std::string mcu2 = image_of(5000, 4);
    sim().command("ota silent 3");  // the file information and two packets
    ASSERT_EQ(upload(3, mcu2)["code"].asInt(), 0);
    ASSERT_EQ(get("/ota/start")["code"].asInt(), 0);
    ASSERT_TRUE(sim().wait_event_named("ota_silent"));
    EXPECT_EQ(ota_status(), 3);
    EXPECT_TRUE(images().empty());

    ASSERT_EQ(get("/ota/start")["code"].asInt(), 0);
    ASSERT_TRUE(wait_until([&] { return images().size() == 1; }, 20s));
    EXPECT_TRUE(images()[0]["accepted"].asBool());
    EXPECT_TRUE(board_file("/sim/mcu2.bin") == mcu2);  // byte for byte
    EXPECT_EQ(requests(), 2u);
    EXPECT_TRUE(wait_until([&] { return ota_status() == 4; }, 10s));
}

// A package that carries the application and MCU 2's image only: the
// application is installed, no firmware is sent, the old daemon is kept.
TEST_F(Ota, APackageWithMcu2Only) {
    const std::string app = tar_writer()
                                .dir("app/")
                                .dir("app/usr/")
                                .dir("app/usr/bin/")
                                .file("app/usr/bin/qrlo_fornel", "new daemon\n")
                                .file("app/usr/bin/qrlo_tool", "tool\n")
                                .dir("app/usr/lib/")
                                .file("app/usr/lib/libqrlo.so.1", "lib\n")
                                .gz();
    const std::string package =
        tar_writer().dir("update/").file("update/app.tar.gz", app).file("update/mcu2.bin", "mcu2").gz();
    ASSERT_EQ(upload(0, package)["code"].asInt(), 0);
    EXPECT_EQ(ota_status(), 0);
    Json::Value r = get("/ota/start");
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(board_file("/usr/bin/qrlo_fornel"), "new daemon\n");
    EXPECT_EQ(board_file("/usr/bin/qrlo_fornel_bak"), "#!/bin/sh\n# qrlo_fornel as installed\n");
    EXPECT_EQ(board_file("/usr/bin/qrlo_tool"), "tool\n");
    EXPECT_EQ(board_file("/usr/lib/libqrlo.so.1"), "lib\n");
    struct stat st;
    ASSERT_EQ(stat((sim().root() + "/usr/bin/qrlo_fornel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(count_of(mcu_commands(sim()), "$OTA2\n"), 0u);
    EXPECT_EQ(ota_status(), 0);
    EXPECT_TRUE(exists("/mnt/UDISK/update/mcu2.bin"));
}

// Members that would be written outside the update directory refuse the
// whole package before anything is unpacked.
TEST_F(Ota, HostilePackagesAreRefused) {
    struct {
        const char* what;
        std::string gz;
    } cases[] = {
        {"climbing", tar_writer().dir("update/").file("../../etc/x", "owned").gz()},
        {"absolute", tar_writer().dir("update/").file("/etc/x", "owned").gz()},
        {"link to /", tar_writer().dir("update/").symlink("update/root", "/").file("update/root/etc/x", "owned").gz()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = sim().stdout_size();
        ASSERT_EQ(upload(0, c.gz)["code"].asInt(), 0);
        EXPECT_EQ(get("/ota/start")["code"].asInt(), 0);
        EXPECT_TRUE(sim().wait_stdout("app.tar.gz x fail!", 10000ms, mark));
        EXPECT_FALSE(exists("/etc/x"));
        EXPECT_FALSE(exists("/mnt/UDISK/update/root"));
    }
    for (const auto& cmd : commands()) EXPECT_EQ(cmd.rfind("tar ", 0), std::string::npos) << cmd;
    EXPECT_EQ(board_file("/usr/bin/qrlo_fornel"), "#!/bin/sh\n# qrlo_fornel as installed\n");
}

// The daemon upload: an install that fails half-way (its backup cannot
// take its name) leaves the old daemon and answers "fail"; once the way is
// clear the same upload installs it.
TEST_F(Ota, ADaemonInstallThatFailsKeepsTheOldDaemon) {
    const std::string daemon = image_of(70000, 5);
    const std::string old = board_file("/usr/bin/qrlo_fornel");
    ASSERT_TRUE(sim_mkdirs(sim().root() + "/usr/bin/qrlo_fornel_bak/in_the_way"));
    Json::Value r = upload(1, daemon);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["result"].asString(), "fail");
    EXPECT_EQ(board_file("/usr/bin/qrlo_fornel"), old);

    rmdir((sim().root() + "/usr/bin/qrlo_fornel_bak/in_the_way").c_str());
    rmdir((sim().root() + "/usr/bin/qrlo_fornel_bak").c_str());
    r = upload(1, daemon);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(board_file("/usr/bin/qrlo_fornel"), daemon);
    EXPECT_EQ(board_file("/usr/bin/qrlo_fornel_bak"), old);
    EXPECT_EQ(ota_status(), 1);
    EXPECT_EQ(get("/ota/start")["code"].asInt(), 0);
}

// "/ota/start" in LightBurn mode leaves the mode first.
TEST_F(Ota, StartLeavesLightBurnMode) {
    sim().command("lbn send G0\\n");
    ASSERT_TRUE(wait_until([&] { return board_file("/sys/class/gpio/gpio38/value") == "0\n"; }, 10s));
    ASSERT_EQ(upload(2, image_of(100, 6))["code"].asInt(), 0);
    EXPECT_EQ(get("/ota/start")["code"].asInt(), 0);
    EXPECT_EQ(board_file("/sys/class/gpio/gpio38/value"), "1\n");
    EXPECT_TRUE(sim().wait_state("status_btn=4"));
    EXPECT_TRUE(wait_until([&] { return images().size() == 1; }, 20s));
}
