// Updates: the MCU firmware packets and the transfer driven by the MCU's
// replies, the update package check, the daemon install, and the update
// endpoints on a scratch board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "api/routes.h"
#include "core/state.h"
#include "lightburn/lightburn.h"
#include "mcu/dispatcher.h"
#include "mcu/serial.h"
#include "tests/tar_writer.h"
#include "tests/unit/test_env.h"
#include "update/install.h"
#include "update/mcu_ota.h"
#include "update/ota.h"
#include "update/package.h"
#include "util/md5.h"

namespace {

// Builds a string from byte values; each int is cast to char, so values above 127 keep only their
// low 8 bits.
std::string bytes_of(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// Fills n bytes from a linear congruential sequence, taking bits 16 to 23 of each state. A given
// seed always gives the same image, so the tests can rebuild the packets they expect from the same
// string.
std::string image_of(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// Builds the expected data packet: "CODE", a zero byte, a 2-byte big-endian length, the content,
// then the big-endian CRC16. For 3 bytes that is 4+1+2+3+2 = 12 bytes. The length is cut to 16
// bits, which is enough for the packets here, of 512 bytes at most.
std::string data_packet(const std::string& content) {
    uint16_t crc = cal_crc16(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint16_t>(content.size()));
    return std::string("CODE", 4) + '\0' + static_cast<char>(content.size() >> 8) +
           static_cast<char>(content.size() & 0xFF) + content + static_cast<char>(crc >> 8) +
           static_cast<char>(crc & 0xFF);
}

// Fixture for the MCU transfer and the update endpoints. status_ota is reset in both SetUp and
// TearDown, so a state left by one test cannot steer the next test's dispatch.
class Firmware : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        set_time_scale(1e-6);
        status_ota = 0;
        status_carving = 3;
        lbn_mcu_mode_set(false);
    }
    void TearDown() override {
        status_ota = 0;
        rooted_test::TearDown();
    }
    // One MCU reply through the dispatcher; returns what was printed.
    std::string mcu_says(const std::string& text) {
        // The text is copied into a zeroed 4096-byte buffer, so it must fit in that buffer, and
        // the bytes after it are zero; only text.size() bytes are passed to the dispatcher.
        char buf[4096] = {0};
        memcpy(buf, text.data(), text.size());
        testing::internal::CaptureStdout();
        dispatch_mcu_chunk(line_.slave(), buf, static_cast<int>(text.size()));
        return testing::internal::GetCapturedStdout();
    }
    // Expected file-information frame: "SIZE", a zero byte, the 4-byte big-endian image size, then
    // the MD5 hex digest. For example, 1025 bytes give 00 00 04 01.
    std::string image_info(const std::string& content) {
        uint32_t n = static_cast<uint32_t>(content.size());
        return std::string("SIZE", 4) + '\0' + static_cast<char>(n >> 24) + static_cast<char>(n >> 16) +
               static_cast<char>(n >> 8) + static_cast<char>(n) + md5_hex(content.data(), content.size());
    }
    mcu_line line_;
};

class Package : public rooted_test {
protected:
    // Writes the package under the scratch root; a failed write is reported as a test failure, but
    // the path is still returned.
    std::string write_package(const std::string& gz) {
        std::string p = rooted("/mnt/UDISK/test.tar.gz");
        EXPECT_TRUE(write_file_atomic(p, gz));
        return p;
    }
    // Returns package_members_safe's verdict, and copies its reason out only when the caller asks
    // for it.
    bool safe(const std::string& gz, const std::string& inside, std::string* why = nullptr) {
        std::string reason;
        bool ok = package_members_safe(write_package(gz), inside, reason);
        if (why) *why = reason;
        return ok;
    }
};

// Each test starts with a new daemon to install and an old one in place, under the scratch root.
class Install : public rooted_test {
protected:
    void SetUp() override {
        rooted_test::SetUp();
        put("/mnt/UDISK/qrlo_fornel", "new daemon");
        put("/usr/bin/qrlo_fornel", "old daemon");
    }
    void TearDown() override {
        // The step hook is cleared here as well, so a failing-step hook set in one test cannot
        // make a later install fail.
        set_install_step_check(nullptr);
        rooted_test::TearDown();
    }
    bool install() {
        return install_executable(rooted("/mnt/UDISK/qrlo_fornel"), rooted("/usr/bin/qrlo_fornel"),
                                  rooted("/usr/bin/qrlo_fornel_bak"));
    }
    // The names are sorted because directory_iteration order is unspecified; this lets tests
    // compare /usr/bin against a fixed list.
    std::vector<std::string> usr_bin() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(rooted("/usr/bin"))) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

const char* g_failing_step = nullptr;
// Returns false for the step named in g_failing_step and true for any other step. g_failing_step
// must be set before this hook is installed, because strcmp is given it unchecked.
bool fail_chosen_step(const char* step) { return strcmp(step, g_failing_step) != 0; }

Json::Value reply_of(const std::string& text) {
    Json::Value v;
    // The parse result is not checked, so a reply that is not JSON shows up as failed field
    // comparisons rather than as an error here.
    Json::Reader().parse(text, v);
    return v;
}

}  // namespace

// The packets of an image: file information, 512-byte data packets with
// the last one short, the end tag after the last "OK".
TEST_F(Firmware, PacketsOfAnImage) {
    // 1024 bytes make two full packets. 1025 bytes add a third packet of 1 byte. 0 bytes make no
    // data packets, so the first "OK" already brings the end tag.
    struct {
        size_t size;
        std::vector<size_t> packets;
        const char* size_bytes;
    } cases[] = {
        {1024, {512, 512}, "\x00\x00\x04\x00"},
        {1025, {512, 512, 1}, "\x00\x00\x04\x01"},
        {0, {}, "\x00\x00\x00\x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string image = image_of(c.size);
        put(k_mcu1_image, image);
        // status_ota 2 is the state in which "OTA1" is answered with the file information for the
        // MCU 1 image.
        status_ota = 2;
        mcu_says("OTA1\n");
        const std::string info = line_.drain();
        ASSERT_EQ(info.size(), k_ota_file_info_size);
        EXPECT_EQ(info, image_info(image));
        EXPECT_EQ(info.substr(5, 4), std::string(c.size_bytes, 4));
        EXPECT_EQ(bin_file_package_count, static_cast<int>(c.packets.size()));
        size_t offset = 0;
        for (size_t len : c.packets) {
            mcu_says("OK\n");
            EXPECT_EQ(line_.drain(), data_packet(image.substr(offset, len)));
            offset += len;
        }
        // One more "OK" after the last packet brings the end tag and resets the send counter to 0;
        // status_ota stays 2 until the MCU's verdict.
        mcu_says("OK\n");
        EXPECT_EQ(line_.drain(), std::string("END1\0", 5));
        EXPECT_EQ(bin_file_count_send, 0);
        EXPECT_EQ(status_ota, 2);
    }
}

// The MCU 2 path uses status 3 and "OTA2". A 3-byte image gives a single 12-byte packet whose
// length field is 00 03.
TEST_F(Firmware, ThreeByteDataPacket) {
    put(k_mcu2_image, bytes_of({1, 2, 3}));
    status_ota = 3;
    mcu_says("OTA2\n");
    line_.drain();
    mcu_says("OK\n");
    const std::string packet = line_.drain();
    const uint16_t crc = cal_crc16(reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
    EXPECT_EQ(packet, std::string("CODE\0\0\x03\x01\x02\x03", 10) + static_cast<char>(crc >> 8) +
                          static_cast<char>(crc & 0xFF));
    EXPECT_EQ(packet.size(), 12u);
    mcu_says("OK\n");
    EXPECT_EQ(line_.drain(), std::string("END2\0", 5));
}

TEST_F(Firmware, VerdictsOfMcu1) {
    const std::string image = image_of(600);
    // Rejected: the image stays, and so does the state, for a retry.
    put(k_mcu1_image, image);
    status_ota = 2;
    std::string out = mcu_says("MD5error1\n");
    EXPECT_NE(out.find("mcu1 upgrade failed!"), std::string::npos);
    EXPECT_EQ(status_ota, 2);
    EXPECT_TRUE(file_exists(rooted(k_mcu1_image)));
    EXPECT_EQ(line_.drain(), "");

    // Accepted with no MCU 2 image: the application is started.
    out = mcu_says("MD5ok1\n");
    EXPECT_NE(out.find("no mcu2.bin exist goto apprun step"), std::string::npos);
    EXPECT_EQ(line_.drain(), std::string("APPRUN\0", 7));
    EXPECT_EQ(status_ota, 4);
    EXPECT_FALSE(file_exists(rooted(k_mcu1_image)));

    // Accepted with an MCU 2 image: its request follows, and the same text
    // then meets the MCU 2 checks.
    put(k_mcu1_image, image);
    put(k_mcu2_image, image);
    status_ota = 2;
    out = mcu_says("MD5ok1\n");
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"$OTA2\n"});
    EXPECT_EQ(status_ota, 3);
    EXPECT_NE(out.find("mcu2 md5 unknown status"), std::string::npos);
    EXPECT_FALSE(file_exists(rooted(k_mcu1_image)));
    EXPECT_TRUE(file_exists(rooted(k_mcu2_image)));

    // MCU 2's verdicts.
    out = mcu_says("MD5error2\n");
    EXPECT_NE(out.find("mcu2 upgrade failed!"), std::string::npos);
    EXPECT_EQ(status_ota, 3);
    out = mcu_says("MD5ok2\n");
    EXPECT_NE(out.find("mcu2 upgrade successfully!"), std::string::npos);
    EXPECT_EQ(line_.drain(), std::string("APPRUN\0", 7));
    EXPECT_EQ(status_ota, 4);
    EXPECT_FALSE(file_exists(rooted(k_mcu2_image)));
}

// None of these states is 2 or 3, the states the transfers above run in. So requests,
// acknowledgements and verdicts send nothing, leave the state as it is and keep the image.
TEST_F(Firmware, RepliesOutsideATransferAreIgnored) {
    put(k_mcu1_image, image_of(10));
    for (int s : {0, 1, 4, 7}) {
        status_ota = s;
        mcu_says("OTA1\n");
        mcu_says("OK\n");
        mcu_says("MD5ok1\n");
        EXPECT_EQ(line_.drain(), "") << s;
        EXPECT_EQ(status_ota, s);
    }
    EXPECT_TRUE(file_exists(rooted(k_mcu1_image)));
}

// An image that goes away in the middle of its transfer stops it; a new
// "OTA1" starts it again from packet 0.
TEST_F(Firmware, AnImageThatCannotBeReadStopsTheTransfer) {
    const std::string image = image_of(1500);
    put(k_mcu1_image, image);
    status_ota = 2;
    mcu_says("OTA1\n");
    mcu_says("OK\n");
    line_.drain();
    // The image is removed between packets. The next "OK" sends nothing, and status_ota stays at
    // 2, so the MCU can ask again.
    unlink(rooted(k_mcu1_image).c_str());
    std::string out = mcu_says("OK\n");
    EXPECT_EQ(line_.drain(), "");
    EXPECT_NE(out.find("mcu1 image cannot be read"), std::string::npos);
    EXPECT_EQ(status_ota, 2);

    put(k_mcu1_image, image);
    mcu_says("OTA1\n");
    EXPECT_EQ(line_.drain(), image_info(image));
    mcu_says("OK\n");
    EXPECT_EQ(line_.drain(), data_packet(image.substr(0, 512)));
}

TEST_F(Firmware, RequestsByKind) {
    struct {
        int kind;
        const char* frame;  // "" for none
        int result_sign;    // 1 positive, 0 zero
        int status_after;
    } cases[] = {
        {2, "$OTA1\n", 1, 2}, {3, "$OTA2\n", 1, 3}, {4, "", 0, 0}, {9, "", 0, 0}, {0, "", 0, 0}, {1, "", 0, 0},
    };
    for (const auto& c : cases) {
        status_ota = 0;
        int r = ota_exec(c.kind);
        // A positive result is mapped to 1 before the comparison; a negative result stays negative
        // and so fails every row.
        EXPECT_EQ(r > 0 ? 1 : r, c.result_sign) << c.kind;
        EXPECT_EQ(status_ota, c.status_after) << c.kind;
        auto frames = line_.frames();
        EXPECT_EQ(frames, *c.frame ? std::vector<std::string>{c.frame} : std::vector<std::string>{}) << c.kind;
    }
}

TEST_F(Package, MembersThatStayInside) {
    // The inner app archive, with its members under app/, is put inside the plain package as
    // update/app.tar.gz.
    const std::string app = tar_writer().dir("app/").dir("app/usr/bin/").file("app/usr/bin/qrlo_fornel", "x").gz();
    struct {
        const char* what;
        std::string gz;
        const char* inside;
    } cases[] = {
        {"plain package", tar_writer().dir("update/").file("update/app.tar.gz", app).file("update/mcu1.bin", "1").gz(),
         "update"},
        {"made with -C dir .", tar_writer().dir("./").dir("./update/").file("./update/mcu2.bin", "2").gz(), "update"},
        {"link inside", tar_writer().file("update/libq.so.1", "l").symlink("update/libq.so", "libq.so.1").gz(),
         "update"},
        {"hard link inside", tar_writer().file("update/a", "a").hardlink("update/b", "update/a").gz(), "update"},
        {"long name", tar_writer().long_name("update/" + std::string(150, 'n')).file("update/short", "x").gz(),
         "update"},
        {"inner archive", tar_writer().file("app/usr/lib/libq.so", "l").gz(), ""},
        {"concatenated gzip members",
         tar_writer::gzip(tar_writer().file("update/a", "a").tar().substr(0, 1024)) +
             tar_writer::gzip(std::string(1024, '\0')),
         "update"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_TRUE(safe(c.gz, c.inside, &why)) << c.what << ": " << why;
    }
}

TEST_F(Package, MembersThatWouldLeaveAreRefused) {
    std::string damaged = tar_writer().file("update/a", "a").tar();
    damaged[0] = 'x';  // the header's checksum no longer matches
    struct {
        const char* what;
        std::string gz;
        const char* inside;
    } cases[] = {
        {"climbing name", tar_writer().file("../../etc/x", "x").gz(), "update"},
        {"climbing inside the directory", tar_writer().file("update/../../etc/x", "x").gz(), "update"},
        {"absolute name", tar_writer().file("/etc/x", "x").gz(), "update"},
        {"link to /", tar_writer().symlink("update/root", "/").gz(), "update"},
        {"link climbing out", tar_writer().symlink("update/up", "../..").gz(), "update"},
        {"the directory itself a link", tar_writer().symlink("update", "elsewhere").gz(), "update"},
        {"outside update/", tar_writer().file("etc/x", "x").gz(), "update"},
        {"hard link to an absolute path", tar_writer().hardlink("update/h", "/etc/shadow").gz(), "update"},
        {"hard link outside", tar_writer().hardlink("update/h", "etc/shadow").gz(), "update"},
        {"a fifo", tar_writer().fifo("update/f").gz(), "update"},
        {"long name climbing", tar_writer().long_name("../../etc/x").file("update/x", "x").gz(), "update"},
        {"pax path absolute", tar_writer().pax_path("/etc/x").file("update/x", "x").gz(), "update"},
        {"inner archive climbing", tar_writer().file("../usr/bin/x", "x").gz(), ""},
        {"inner archive link to /", tar_writer().symlink("app/usr", "/usr").gz(), ""},
        {"damaged header", tar_writer::gzip(damaged), "update"},
        {"cut short", tar_writer().file("update/a", std::string(4000, 'a')).gz().substr(0, 60), "update"},
        {"not gzip", tar_writer().file("update/a", "a").tar(), "update"},
    };
    // Every refusal must also give a reason, so a package rejected for an unreported cause fails
    // here.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(safe(c.gz, c.inside, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST_F(Install, TheNewDaemonReplacesTheOldWhichIsKept) {
    ASSERT_TRUE(install());
    EXPECT_EQ(read("/usr/bin/qrlo_fornel"), "new daemon");
    EXPECT_EQ(read("/usr/bin/qrlo_fornel_bak"), "old daemon");
    struct stat st;
    ASSERT_EQ(stat(rooted("/usr/bin/qrlo_fornel").c_str(), &st), 0);
    // Only the permission bits are compared: the installed daemon must be 0755 whatever mode its
    // source file had.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(usr_bin(), (std::vector<std::string>{"qrlo_fornel", "qrlo_fornel_bak"}));
}

TEST_F(Install, AFailedStepLeavesTheOldDaemon) {
    // Each step in turn is made to fail. The backup is written again before each step, so every
    // step starts from the same three files.
    for (const char* step : {"copy", "sync", "backup", "rename"}) {
        SCOPED_TRACE(step);
        put("/usr/bin/qrlo_fornel_bak", "older daemon");
        g_failing_step = step;
        set_install_step_check(fail_chosen_step);
        EXPECT_FALSE(install());
        EXPECT_EQ(read("/usr/bin/qrlo_fornel"), "old daemon");
        // No temporary file is left behind.
        EXPECT_EQ(usr_bin(), (std::vector<std::string>{"qrlo_fornel", "qrlo_fornel_bak"}));
    }
    // The hook is removed first, so the directory case fails only because the backup's name is
    // taken.
    set_install_step_check(nullptr);
    // A backup that cannot take its name: a directory is in the way.
    unlink(rooted("/usr/bin/qrlo_fornel_bak").c_str());
    put("/usr/bin/qrlo_fornel_bak/keep", "x");
    EXPECT_FALSE(install());
    EXPECT_EQ(read("/usr/bin/qrlo_fornel"), "old daemon");
}

TEST_F(Firmware, UploadsAndTheirReplies) {
    const std::string image = image_of(3000);
    const std::string md5 = md5_hex(image.data(), image.size());
    // The digest is compared exactly, so a lowercase copy of the computed digest serves as a
    // mismatching digest.
    std::string lower = md5;
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    auto upload = [&](const std::string& target, const std::string& body) {
        protocol::HttpRequest req;
        req.set_target(target);
        req.set_body(body);
        return reply_of(ota_upload(&req));
    };
    // Reads back the current upload state: 0 before any upload, then the upgrade_type of the last
    // upload that had a type and a digest.
    auto status = [&] { return reply_of(get_ota_status(nullptr))["code"].asInt(); };
    EXPECT_EQ(status(), 0);

    Json::Value r = upload("/ota/upload?upgrade_type=2&md5=" + md5, image);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(read(k_mcu1_image), image);
    EXPECT_EQ(status(), 2);

    // A lowercase digest is a mismatch: the stored file goes.
    r = upload("/ota/upload?upgrade_type=3&md5=" + lower, image);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["cal_md5"].asString(), md5);
    EXPECT_FALSE(file_exists(rooted(k_mcu2_image)));

    // An unknown type stores nothing but is remembered.
    r = upload("/ota/upload?upgrade_type=7&md5=" + md5, image);
    EXPECT_EQ(r["cal_md5"].asString(), "AAAAAAAAAAAAA");
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(status(), 7);

    // A request with no type, no digest or an empty digest fails with the fixed cal_md5 value and
    // leaves the remembered type at 7.
    for (const char* target : {"/ota/upload", "/ota/upload?md5=X", "/ota/upload?upgrade_type=2&md5="}) {
        r = upload(target, image);
        EXPECT_EQ(r["code"].asInt(), 1) << target;
        EXPECT_EQ(r["cal_md5"].asString(), "AAAAAAAAAAAAA") << target;
        EXPECT_EQ(status(), 7) << target;
    }

    // A file that cannot be created: a directory is in its place.
    put("/mnt/UDISK/tina-r528-evb3hmi-ubi.swu/x", "x");
    r = upload("/ota/upload?upgrade_type=4&md5=" + md5, image);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["result"].asString(), "fail");

    // The daemon: installed when its digest matches, the old one kept.
    r = upload("/ota/upload?upgrade_type=1&md5=" + md5, image);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(read("/usr/bin/qrlo_fornel"), image);
    // The backup holds what the test environment had at /usr/bin/qrlo_fornel before this upload.
    EXPECT_EQ(read("/usr/bin/qrlo_fornel_bak"), "#!/bin/sh\n# qrlo_fornel as installed\n");
}

TEST_F(Firmware, StartWithoutAnImageSendsNothing) {
    // With status 2 or 3 and no image for that MCU, the start fails, sends nothing and keeps the
    // state.
    for (int s : {2, 3}) {
        status_ota = s;
        Json::Value r = reply_of(ota_start(nullptr));
        EXPECT_EQ(r["code"].asInt(), 1);
        EXPECT_EQ(r["result"].asString(), "fail");
        EXPECT_EQ(line_.drain(), "");
        EXPECT_EQ(status_ota, s);
    }
    // With its image, the request goes out.
    put(k_mcu2_image, "2");
    Json::Value r = reply_of(ota_start(nullptr));
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(line_.frames(), std::vector<std::string>{"$OTA2\n"});
}

namespace {
class unstartable_runner : public command_runner {
public:
    // Returns a default command_result for every command.
    command_result run(const std::string&, size_t) override { return {}; }
};
}  // namespace

TEST_F(Firmware, SystemImage) {
    Json::Value r = reply_of(ota_img(nullptr));
    EXPECT_EQ(r, reply_of("{\"result\": \"no swupdate file\"}"));
    put(k_ota_system_image, "image");
    r = reply_of(ota_img(nullptr));
    EXPECT_EQ(r["code"].asInt(), 4);
    // The last "command" event records the swupdate command line with both paths under the scratch
    // root, and marks it as not run.
    auto cmds = events_named(root_, "command");
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back()["cmd"].asString(), root_ + "/sbin/swupdate_cmd.sh -i " + root_ +
                                                 "/mnt/UDISK/tina-r528-evb3hmi-ubi.swu -e stable,upgrade_recovery");
    EXPECT_FALSE(cmds.back()["ran"].asBool());

    // With a runner that returns only a default result, ota_img reports code 1 and "fail".
    set_command_runner(std::make_shared<unstartable_runner>());
    r = reply_of(ota_img(nullptr));
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["result"].asString(), "fail");
}
