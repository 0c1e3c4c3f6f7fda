// The device and configuration routes through the simulated device.
#include <gtest/gtest.h>

#include <future>

#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

namespace {

// Lowercases the hex digest so the upload below sends md5 in lowercase.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(c));
    return s;
}

// Each case gets its own simulator started at time scale 0.2 in a fresh scratch directory.
class DeviceRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The raw MCU command waits 150 ms of device time for the reply: at
        // 0.2 that is still 30 ms of real time on a busy host.
        sim_ = std::make_unique<sim_driver>(QRLO_SIM_BINARY, dir_.path(), 0.2);
        ASSERT_TRUE(sim_->start()) << sim_->stderr_text();
        ASSERT_TRUE(settle(*sim_));
        port_ = sim_->http_port();
    }
    sim_driver& sim() { return *sim_; }
    // Declared before sim_, so it is destroyed after it: the simulator is torn down before its
    // directory is removed.
    scratch_dir dir_{"qrlo_it"};
    std::unique_ptr<sim_driver> sim_;
    int port_ = 0;
};

}  // namespace

TEST_F(DeviceRoutes, HeartbeatBytes) {
    http_reply r = http_get(port_, "/device/heartbeat");
    // Compared byte for byte: tab indentation, " : " separators and no trailing newline.
    EXPECT_EQ(r.body, "{\n\t\"code\" : 0,\n\t\"result\" : \"ok\"\n}");
}

TEST_F(DeviceRoutes, InfoNameAndType) {
    // The MCU's start-up replies are in the identity.
    ASSERT_TRUE(wait_until([&] { return json_of(http_get(port_, "/device/info").body)["ver_mcu_1"] == "1.0.7"; },
                           std::chrono::seconds(10)));
    Json::Value info = json_of(http_get(port_, "/device/info").body);
    EXPECT_EQ(info["ver_mcu_2"].asString(), "2.0.3");
    EXPECT_EQ(info["laser_id"].asString(), "LZ-10W");
    EXPECT_EQ(info["app_version"].asString(), "1.0.21");
    EXPECT_EQ(info["wlan0_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(info["sn"].asString(), "SIM0000000001");
    EXPECT_FALSE(info.isMember("code"));

    // An empty name, a body that is not JSON and a name that is not a string must each get code 1.
    for (const char* bad : {"{\"name\": \"\"}", "not json", "{\"name\": [1]}"}) {
        EXPECT_EQ(json_of(http_post(port_, "/device/set_config", bad).body)["code"].asInt(), 1) << bad;
    }
    EXPECT_EQ(json_of(http_post(port_, "/device/set_config", "{\"name\": \"Workshop\"}").body)["code"].asInt(), 0);
    EXPECT_EQ(json_of(http_post(port_, "/device/set_device_type", "{\"dev_type\": \"TK9001\"}").body)["code"].asInt(), 0);
    info = json_of(http_get(port_, "/device/info").body);
    EXPECT_EQ(info["name"].asString(), "Workshop");
    EXPECT_EQ(info["dev_type"].asString(), "TK9001");
}

TEST_F(DeviceRoutes, StoredFilesUploadAndDownload) {
    EXPECT_EQ(http_get(port_, "/device/material/download").body, "no material cfg");
    EXPECT_EQ(http_get(port_, "/device/camera/download").body, "no camera cfg");
    EXPECT_EQ(http_get(port_, "/device/camera/factory_download").body, "no camera factory cfg");

    std::string camera(20000, '\0');
    // i*31 % 256 fills 20000 bytes that include zeros, so truncation or text handling would show
    // in the download.
    for (size_t i = 0; i < camera.size(); ++i) camera[i] = static_cast<char>(i * 31 % 256);
    const std::string md5 = md5_hex(camera.data(), camera.size());
    // With the digest sent lowercased, the reply is expected to have code 1 and result ok, and
    // cal_md5 must equal md5_hex's own form of the digest.
    Json::Value r = json_of(http_post(port_, "/device/camera/upload?md5=" + lower(md5), camera).body);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["cal_md5"].asString(), md5);
    EXPECT_EQ(r["result"].asString(), "ok");
    // Stored anyway, and returned whole, byte for byte.
    EXPECT_EQ(http_get(port_, "/device/camera/download").body, camera);

    // Each row names an upload route, its download route (nullptr when none is checked) and the
    // file it must write under etc/qrlo.
    struct {
        const char* upload;
        const char* download;
        const char* file;
    } routes[] = {
        {"/device/camera/factory_upload", "/device/camera/factory_download", "camera_factory.json"},
        {"/device/material/upload", "/device/material/download", "materialinfo.json"},
        {"/device/set_wlan0_mac", nullptr, "wlan0_mac.json"},
        {"/device/set_factory_sn", nullptr, "sn.json"},
    };
    for (const auto& route : routes) {
        // The same body goes to every route. Its factory_sn becomes the device's sn once
        // set_factory_sn has run, as checked after the loop.
        std::string body = std::string("{\"sn_or_data\": \"") + route.file + "\", \"factory_sn\": \"SN-42\"}";
        std::string digest = md5_hex(body.data(), body.size());
        r = json_of(http_post(port_, std::string(route.upload) + "?md5=" + digest, body).body);
        EXPECT_EQ(r["code"].asInt(), 0) << route.upload;
        EXPECT_EQ(r["cal_md5"].asString(), digest);
        std::string stored;
        // The return value is ignored; a missing file leaves stored empty, and the comparison then
        // fails.
        read_whole_file(sim().root() + "/etc/qrlo/" + route.file, stored);
        EXPECT_EQ(stored, body);
        if (route.download) {
            EXPECT_EQ(http_get(port_, route.download).body, body);
        }
    }
    EXPECT_EQ(json_of(http_get(port_, "/device/info").body)["sn"].asString(), "SN-42");
}

TEST_F(DeviceRoutes, LightRoute) {
    // A valid request is answered with the literal text null, not with a JSON object.
    EXPECT_EQ(http_post(port_, "/device/light/status", "{\"led\": 0, \"status\": 1}").body, "null");
    EXPECT_EQ(json_of(http_post(port_, "/device/light/status", "nope").body)["result"].asString(), "parsed fail");
    // A led given as a string counts as a parse failure, just like a body that is not JSON.
    EXPECT_EQ(json_of(http_post(port_, "/device/light/status", "{\"led\": \"2\"}").body)["result"].asString(),
              "parsed fail");
    EXPECT_EQ(json_of(http_post(port_, "/device/light/status", "{\"led\": 2, \"status\": 2}").body)["code"].asInt(), 0);
    EXPECT_NE(sim().command("led").find("green=1:1000000000:500000000"), std::string::npos);
    EXPECT_EQ(json_of(http_post(port_, "/device/light/status", "{\"led\": 1}").body)["code"].asInt(), 0);
    EXPECT_NE(sim().command("led").find("red=0:"), std::string::npos);
}

TEST_F(DeviceRoutes, McuTestCommandAndErrorStatus) {
    EXPECT_EQ(http_post(port_, "/test/cmd/mcu", "").body, "{\n\t\"code\" : 1,\n\t\"result\" : -1\n}");
    // A 513-byte command is refused with code 1.
    EXPECT_EQ(json_of(http_post(port_, "/test/cmd/mcu", std::string(513, 'G')).body)["code"].asInt(), 1);
    // The route's wait for the MCU's reply lasts until the reply is in.
    sim().command("clock hold 150");
    auto reply = std::async(std::launch::async, [&] { return http_post(port_, "/test/cmd/mcu", "M27 X\n"); });
    ASSERT_TRUE(sim().wait_event_named("clock_held"));
    ASSERT_TRUE(sim().wait_stdout("query system coordination info!"));
    sim().command("clock release");
    // get() blocks until the HTTP reply has arrived, which can only happen after the release
    // above.
    Json::Value r = json_of(reply.get().body);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(r["result"].asInt(), 12);
    EXPECT_EQ(r["data"].asString(), "27 X0.000 Y0.000 Z0.000\n");
    EXPECT_TRUE(sim().wait_event([](const Json::Value& ev) { return ev["text"] == "M27 X\n"; }));

    EXPECT_EQ(json_of(http_get(port_, "/error/get_error_status").body)["status"].asInt(), 0);
    // The doubled backslash keeps a literal backslash-n in the command text sent to the simulator.
    sim().command("mcu send ERR:13\\n");
    EXPECT_TRUE(wait_until([&] { return json_of(http_get(port_, "/error/get_error_status").body)["status"] == 13; },
                           std::chrono::seconds(5)));

    // While a job runs, nothing goes to the MCU this way.
    sim().command("mcu delay 200");
    std::string job = gcode_of_size(50000);
    ASSERT_TRUE(write_file_atomic(sim().root() + "/overlay/work/recv.gcode", job));
    sim().command("fsm ready");
    sim().command("fsm start");
    ASSERT_TRUE(sim().wait_state("mode=3"));
    // With the job running in mode 3, the raw command is refused with result -1.
    EXPECT_EQ(json_of(http_post(port_, "/test/cmd/mcu", "M27\n").body)["result"].asInt(), -1);
}

TEST_F(DeviceRoutes, LogFileAndRestart) {
    std::string log = http_get(port_, "/error/logfile").body;
    // rfind with position 0 is a starts-with test: the log must begin with the build-time line.
    EXPECT_EQ(log.rfind("[I]build time:", 0), 0u) << log.substr(0, 100);
    EXPECT_EQ(json_of(http_get(port_, "/device/sys_restart").body)["result"].asString(), "ok");
    // Recorded by the simulator, never run on the host.
    EXPECT_TRUE(sim().wait_event([](const Json::Value& ev) {
        // The restart must show up as a recorded command whose ran flag is false.
        return ev["event"] == "command" && ev["cmd"] == "reboot -f" && !ev["ran"].asBool();
    }));
}
