/*
 * Support code for the unit fixtures: filtering the simulator's JSON-lines event log by event
 * name, a raw pty pair that plays the MCU's serial line, and the frame layout used to check what
 * the daemon wrote. mcu_line installs its slave end as fd_serial_mcu when built and sets it back
 * to -1 when destroyed, so the line built most recently is the one in use. drain collects
 * everything from the master end. frames splits that stream into payloads and checks each frame
 * against frame_of.
 */
#include "tests/unit/test_env.h"

#include <fstream>

// Lines that fail to parse are skipped. A missing log gives an empty vector, because getline fails
// at once on a stream that did not open.
std::vector<Json::Value> events_named(const std::string& root, const std::string& name) {
    std::vector<Json::Value> out;
    std::ifstream in(root + "/sim/events.jsonl");
    std::string line;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errs;
        if (reader->parse(line.data(), line.data() + line.size(), &v, &errs) &&
            v["event"].asString() == name) {
            out.push_back(v);
        }
    }
    return out;
}

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "mcu/serial.h"

mcu_line::mcu_line() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    char name[128];
    ptsname_r(master_, name, sizeof name);
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    tcgetattr(slave_, &t);
    // Raw mode keeps the terminal layer from echoing, buffering lines or translating bytes such as
    // "\r" and "\n", so the test reads exactly what was written.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fd_serial_mcu = slave_;
}

mcu_line::~mcu_line() {
    fd_serial_mcu = -1;
    close(slave_);
    close(master_);
}

std::string mcu_line::drain(int wait_ms) {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    // Each successful read starts a new wait, so the loop ends only after wait_ms passes with no
    // new bytes.
    while (poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::vector<std::string> mcu_line::frames(int wait_ms) {
    std::string raw = drain(wait_ms);
    std::vector<std::string> out;
    size_t i = 0;
    while (i < raw.size()) {
        // A frame is 0xF5, a two-byte big-endian length n, n payload bytes, a two-byte CRC and
        // 0xAA, which makes n + 6 bytes in all. For example, the payload "\xA1" takes 7 bytes.
        EXPECT_EQ(static_cast<unsigned char>(raw[i]), 0xF5) << "not a frame at byte " << i;
        if (i + 3 > raw.size()) break;
        size_t n = (static_cast<unsigned char>(raw[i + 1]) << 8) | static_cast<unsigned char>(raw[i + 2]);
        if (i + n + 6 > raw.size()) {
            ADD_FAILURE() << "short frame";
            break;
        }
        std::string payload = raw.substr(i + 3, n);
        // The frame is compared with one rebuilt by frame_of, which checks the CRC and the end
        // byte together.
        EXPECT_EQ(raw.substr(i, n + 6), frame_of(payload));
        out.push_back(payload);
        i += n + 6;
    }
    return out;
}

void mcu_line::mcu_says(const std::string& bytes) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
}

std::string frame_of(const std::string& payload) {
    // The CRC covers only the payload and is stored high byte first, like the length.
    uint16_t crc = cal_crc16(reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<uint16_t>(payload.size()));
    std::string f;
    f += '\xF5';
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    f += payload;
    f += static_cast<char>(crc >> 8);
    f += static_cast<char>(crc & 0xFF);
    f += '\xAA';
    return f;
}
