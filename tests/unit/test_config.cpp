// The identity files, the interface queries and the status channel's
// address filter.
#include <dirent.h>

#include "api/routes.h"
#include "config/cfg_parse.h"
#include "net/ifinfo.h"
#include "status/ws_server.h"
#include "tests/unit/test_env.h"

namespace {
// The fixture points the wireless interface at loopback so that IP and MAC queries succeed with
// fixed answers.
class Config : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        board_config().wlan_ifname = "lo";
    }
    // Parses the current version.json; on a parse failure the message shows the file's text.
    Json::Value version_json() const {
        Json::Value v;
        EXPECT_TRUE(Json::Reader().parse(read("/etc/qrlo/version.json"), v)) << read("/etc/qrlo/version.json");
        return v;
    }
};

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor, so only the difference between two counts means anything.
int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}
}  // namespace

TEST_F(Config, IdentityObjectMembersAndDefaults) {
    // With both identity files gone every member takes its default; the build time comes from the
    // release file, and keys are written sorted.
    remove(rooted("/etc/qrlo/version.json").c_str());
    remove(rooted("/etc/qrlo/sn.json").c_str());
    put("/etc/openwrt_release", "BUILD_TIME='Wed Jan 10 10:00:00 2024'\n");
    cfg_parse cfg;
    std::string text = json_write(cfg.get_basic_info());
    EXPECT_EQ(text,
              "{\n\t\"app_version\" : \"1.0.21\",\n\t\"dev_type\" : \"TK90xx\",\n\t\"laser_id\" : \"10\",\n"
              "\t\"name\" : \"qrlo_ver_1\",\n\t\"sn\" : \"\",\n\t\"soc_img_buildtime\" : \"Wed Jan 10 10:00:00 2024\",\n"
              "\t\"ver_mcu_1\" : \"0.0.0\",\n\t\"ver_mcu_2\" : \"0.0.0\",\n\t\"wlan0_ip\" : \"127.0.0.1\",\n"
              "\t\"wlan0_mac\" : \"00:00:00:00:00:00\"\n}");

    // An interface that does not exist gives "error_ip" and "error_mac".
    board_config().wlan_ifname = "qrlo_noif0";
    Json::Value info = cfg_parse().get_basic_info();
    EXPECT_EQ(info["wlan0_ip"].asString(), "error_ip");
    EXPECT_EQ(info["wlan0_mac"].asString(), "error_mac");
}

TEST_F(Config, LoadedMembersAsText) {
    // A number is read as its text, an array as empty, and a numeric factory_sn as empty.
    put("/etc/qrlo/version.json", "{\"name\": 42, \"ver_mcu1\": [1], \"laser_id\": \"L\", \"ver_app\": \"9\"}");
    put("/etc/qrlo/sn.json", "{\"factory_sn\": 12345}");
    cfg_parse cfg;
    EXPECT_EQ(cfg.get_ver_app(), "9");
    EXPECT_EQ(cfg.name, "42");
    EXPECT_EQ(cfg.ver_mcu1, "");
    EXPECT_EQ(cfg.ver_mcu2, "");
    EXPECT_EQ(cfg.laser_id, "L");
    EXPECT_EQ(cfg.get_factory_sn(), "");
    put("/etc/qrlo/sn.json", "{\"factory_sn\": \"SN-1\"}");
    // get_factory_sn reads the file on each call: the same object sees the new value.
    EXPECT_EQ(cfg.get_factory_sn(), "SN-1");
}

TEST_F(Config, VersionUpdatesKeepEverythingElse) {
    put("/etc/qrlo/version.json",
        "{\"name\": \"a very long device name that goes on and on\", \"extra\": {\"keep\": [1, 2]}, \"ver_app\": \"1.0.21\"}");
    cfg_parse cfg;
    // An update rewrites the whole file and keeps every member it does not set, nested ones
    // included.
    cfg.update_verinfo("name", "short");
    Json::Value v = version_json();
    EXPECT_EQ(v["name"].asString(), "short");
    EXPECT_EQ(v["extra"]["keep"][1].asInt(), 2);
    EXPECT_EQ(v["ver_app"].asString(), "1.0.21");
    // The file is exactly the writer's text: nothing of the old one after it.
    EXPECT_EQ(read("/etc/qrlo/version.json"), json_write(v));

    std::string before = read("/etc/qrlo/version.json");
    // An empty value writes nothing.
    cfg.update_verinfo("name", "");
    EXPECT_EQ(read("/etc/qrlo/version.json"), before);

    // A file that is not an object, or not JSON: nothing is written.
    put("/etc/qrlo/version.json", "[1,2]");
    testing::internal::CaptureStdout();
    cfg.update_verinfo("name", "x");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("parse json string error"), std::string::npos);
    EXPECT_EQ(read("/etc/qrlo/version.json"), "[1,2]");
    put("/etc/qrlo/version.json", "{broken");
    testing::internal::CaptureStdout();
    cfg.update_verinfo("name", "x");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("parse version.json  error!"), std::string::npos);
    remove(rooted("/etc/qrlo/version.json").c_str());
    testing::internal::CaptureStdout();
    cfg.update_verinfo("name", "x");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open version.json  error!"), std::string::npos);
    EXPECT_FALSE(file_exists(rooted("/etc/qrlo/version.json")));
}

TEST_F(Config, McuVersionAndLaserIdReplies) {
    cfg_parse cfg;
    // init_mcu_verinfo writes "000000" as the first MCU version.
    cfg.init_mcu_verinfo();
    EXPECT_EQ(version_json()["ver_mcu1"].asString(), "000000");
    // The text after "V1:" up to "V2" is the first version and the rest of the line the second;
    // without the colon after V1 nothing changes.
    cfg.update_mcu_ver("V1:1.2.3V2:2.0.1\n", 14);
    EXPECT_EQ(version_json()["ver_mcu1"].asString(), "1.2.3");
    EXPECT_EQ(version_json()["ver_mcu2"].asString(), "2.0.1");
    cfg.update_mcu_ver("V1 9.9.9V2:9.9.9\n", 14);
    EXPECT_EQ(version_json()["ver_mcu1"].asString(), "1.2.3");
    // Longer than the original buffers: stored whole, not cut.
    cfg.update_mcu_ver("V1:1.2.3-build.4567890V2:\n", 20);
    EXPECT_EQ(version_json()["ver_mcu1"].asString(), "1.2.3-build.4567890");
    EXPECT_EQ(version_json()["ver_mcu2"].asString(), "2.0.1");  // empty: unchanged

    // The newline is stripped; a lone newline or a negative length leaves the laser id unchanged.
    cfg.update_laser_id("LZ-10W\n", 5);
    EXPECT_EQ(version_json()["laser_id"].asString(), "LZ-10W");
    cfg.update_laser_id("\n", 1);
    cfg.update_laser_id("X", -1);
    EXPECT_EQ(version_json()["laser_id"].asString(), "LZ-10W");
}

TEST_F(Config, InverseDistanceTypes) {
    // Type 1 sets flag to 1 and rewrites entry "1" as M44K<first>B<second>; type 0 ignores the
    // first value, rewrites entry "0" as M101X<second> and sets flag to 0; type 2 changes nothing.
    put("/etc/qrlo/inverse_distance.json",
        "{\"0\": {\"inverse_dis\": \"M101X0\"}, \"1\": {\"inverse_dis\": \"M44K1B0\"}, \"flag\": 0}");
    cfg_parse cfg;
    cfg.set_inverse_distance(1, "0.98", "-1.5");
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(read("/etc/qrlo/inverse_distance.json"), v));
    EXPECT_EQ(v["flag"].asInt(), 1);
    EXPECT_EQ(v["1"]["inverse_dis"].asString(), "M44K0.98B-1.5");
    EXPECT_EQ(v["0"]["inverse_dis"].asString(), "M101X0");
    cfg.set_inverse_distance(0, "ignored", "2.5");
    ASSERT_TRUE(Json::Reader().parse(read("/etc/qrlo/inverse_distance.json"), v));
    EXPECT_EQ(v["flag"].asInt(), 0);
    EXPECT_EQ(v["0"]["inverse_dis"].asString(), "M101X2.5");
    EXPECT_EQ(v["1"]["inverse_dis"].asString(), "M44K0.98B-1.5");
    std::string before = read("/etc/qrlo/inverse_distance.json");
    cfg.set_inverse_distance(2, "1", "1");
    EXPECT_EQ(read("/etc/qrlo/inverse_distance.json"), before);

    // Without the file the call logs a parse error and does not create the file.
    remove(rooted("/etc/qrlo/inverse_distance.json").c_str());
    testing::internal::CaptureStdout();
    cfg.set_inverse_distance(1, "1", "1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("parse inverse_distance.json   error!"), std::string::npos);
    EXPECT_FALSE(file_exists(rooted("/etc/qrlo/inverse_distance.json")));
}

TEST_F(Config, ReleaseBuildTime) {
    cfg_parse cfg;
    // The build time is up to 24 characters starting at offset 12: here it is the date exactly, a
    // 20-character line gives "CDEFGHIJ", a line shorter than 12 gives empty text, and a missing
    // file gives "no version".
    put("/etc/openwrt_release", "0123456789AB" + std::string("Tue Sep 10 16:15:09 2024") + "tail\n");
    EXPECT_EQ(cfg.read_release(), "Tue Sep 10 16:15:09 2024");
    put("/etc/openwrt_release", "0123456789ABCDEFGHIJ\n");
    EXPECT_EQ(cfg.read_release(), "CDEFGHIJ");
    put("/etc/openwrt_release", "short\n");
    EXPECT_EQ(cfg.read_release(), "");
    remove(rooted("/etc/openwrt_release").c_str());
    EXPECT_EQ(cfg.read_release(), "no version");
}

TEST(InterfaceInfo, QueriesAndFailures) {
    std::string out = "keep";
    // The kind is matched without regard to case, "mac" is refused for an IP query, and on failure
    // the output string keeps its old value.
    EXPECT_EQ(get_wlan0ip("lo", "IP", out), 0);
    EXPECT_EQ(out, "127.0.0.1");
    out = "keep";
    EXPECT_EQ(get_wlan0ip("lo", "mac", out), -1);
    EXPECT_EQ(get_wlan0ip(nullptr, "ip", out), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_wlan0ip("qrlo_noif0", "ip", out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get ip addr failed!\n");
    EXPECT_EQ(out, "keep");

    std::string mac;
    EXPECT_EQ(get_wlan0mac("lo", "mac", mac), 0);
    EXPECT_EQ(mac, "00:00:00:00:00:00");
    mac = "x=";
    // The MAC is appended to what the string already holds, and "MAC" in capitals is accepted.
    get_wlan0mac("lo", "MAC", mac);
    EXPECT_EQ(mac, "x=00:00:00:00:00:00");
    int fds = open_fds();
    // 200 rounds of successful and failing queries; an unchanged descriptor count shows that none
    // of them leaves a descriptor open.
    for (int i = 0; i < 200; ++i) {
        get_wlan0mac("lo", "mac", mac);
        get_wlan0mac("qrlo_noif0", "mac", mac);
        get_wlan0ip("lo", "nope", mac);
    }
    EXPECT_EQ(open_fds(), fds);
}

// 192.168.42.x is accepted whatever the interface address; any other remote is accepted only when
// its first three octets match the interface's, compared as whole octets from the start, and never
// when the interface has no address.
TEST(StatusChannel, AddressFilter) {
    struct {
        const char* remote;
        const char* wlan_ip;
        bool accepted;
    } cases[] = {
        {"192.168.42.7", "error_ip", true},
        {"192.168.42.7", "10.0.0.5", true},
        {"10.0.0.9", "10.0.0.5", true},
        {"10.0.0.9", "error_ip", false},
        {"10.0.1.9", "10.0.0.5", false},
        {"10.192.168.42", "10.0.0.5", false},   // "192.168.42" inside, not at the start
        {"192.168.4.2", "error_ip", false},
        {"192.168.420.1", "error_ip", false},
        {"110.0.0.9", "10.0.0.5", false},       // the prefix inside the address
        {"10.0.0.99", "10.0.0.5", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.0.0", "error_ip", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_address_accepted(c.remote, c.wlan_ip), c.accepted) << c.remote << " with " << c.wlan_ip;
    }
}
