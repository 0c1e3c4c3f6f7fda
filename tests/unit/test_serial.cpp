// UART set-up, the frame and the command builders.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "mcu/serial.h"
#include "tests/unit/test_env.h"

namespace {
// Each byte becomes two uppercase hex digits, with single spaces between bytes, so frames compare
// as readable text. The byte is read unsigned, so 0xAA prints as "AA" and not as a sign-extended
// value.
std::string hex(const std::string& s) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
uint16_t crc_of(const std::string& s) {
    return cal_crc16(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
}
// Returns what comm_serial_entrance returns: the number of framed bytes written, or -1 when the
// payload is refused.
int send(const std::string& payload) {
    return comm_serial_entrance(reinterpret_cast<const uint8_t*>(payload.data()),
                                static_cast<uint32_t>(payload.size()));
}
}  // namespace

TEST(Crc16, CheckValues) {
    EXPECT_EQ(crc_of("123456789"), 0x374B);
    EXPECT_EQ(crc_of("\xFF"), 0xFF00);
    EXPECT_EQ(crc_of("\xA1"), 0x7EF8);
    // An empty input leaves the CRC at 0xFFFF; the other values are the ones the frame tests
    // expect on the wire.
    EXPECT_EQ(crc_of(""), 0xFFFF);
}

// A frame is F5, a two-byte big-endian payload length, the payload, the CRC high byte first, then
// AA. Nine payload bytes give 1+2+9+2+1 = 15 bytes, and the CRC 0x374B appears as "37 4B".
TEST(Frame, ExactBytesOnTheWire) {
    mcu_line line;
    EXPECT_EQ(send("123456789"), 15);
    EXPECT_EQ(hex(line.drain()), "F5 00 09 31 32 33 34 35 36 37 38 39 37 4B AA");
    // The single action byte A1 carries CRC 7E F8, and the interrupt byte FF carries FF 00,
    // matching the Crc16 values above.
    cmd_send_action(static_cast<int8_t>(0xA1));
    EXPECT_EQ(hex(line.drain()), "F5 00 01 A1 7E F8 AA");
    cmd_b2_interrupt();
    EXPECT_EQ(hex(line.drain()), "F5 00 01 FF FF 00 AA");
}

TEST(Frame, LargestPayloadAndBeyond) {
    mcu_line line;
    std::string p(512, 'G');
    // 512 payload bytes plus 6 bytes of framing make 518, and the length field reads 02 00.
    EXPECT_EQ(send(p), 518);
    std::string wire = line.drain();
    ASSERT_EQ(wire.size(), 518u);
    EXPECT_EQ(hex(wire.substr(0, 3)), "F5 02 00");
    EXPECT_EQ(wire.back(), '\xAA');
    // A payload that does not fit the frame is refused, nothing is written.
    EXPECT_EQ(send(std::string(513, 'G')), -1);
    EXPECT_EQ(line.drain(), "");
}

// Frames with payloads under 64 bytes are printed as "soc->mcu[frame size]:" followed by hex. 63
// bytes give a 69-byte frame with length 00 3F, while 64 bytes print nothing.
TEST(Frame, ShortPayloadsAreTraced) {
    mcu_line line;
    testing::internal::CaptureStdout();
    send(std::string(63, 'a'));
    std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_NE(traced.find("soc->mcu[69]:F5 00 3F 61 "), std::string::npos);
    testing::internal::CaptureStdout();
    send(std::string(64, 'a'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Builders, PayloadsAndLimits) {
    mcu_line line;
    struct {
        int (*fn)();
        std::string payload;
    } cases[] = {
        {cmd_send_origin, "$H\n"},
        {cmd_b2_interrupt, "\xFF"},
        {cmd_calibrate_camera, "M131\n"},
        {cmd_ota_gd303, "$OTA1\n"},
        {cmd_ota_gd515, "$OTA2\n"},
        {[] { return cmd_control_buzzer(1); }, "\xC1"},
        {[] { return cmd_control_buzzer(2); }, "\xC2"},
        {[] { return cmd_control_buzzer(5); }, "0"},
        {[] { return cmd_send_action(static_cast<int8_t>(0xA2)); }, "\xA2"},
    };
    // The loop relies on each frames() call yielding only the payloads written since the previous
    // call, so each case sees just its own frame. Buzzer 1 and 2 map to C1 and C2, and any other
    // value, such as 5, sends "0".
    for (const auto& c : cases) {
        c.fn();
        EXPECT_EQ(line.frames(), std::vector<std::string>{c.payload}) << hex(c.payload);
    }

    // cmd_send_str takes at most 60 characters: 60 make a 66-byte frame. 61 print the error, write
    // nothing and return -1.
    std::string sixty(60, 'X');
    EXPECT_EQ(cmd_send_str(sixty.c_str()), 66);
    EXPECT_EQ(line.frames(), std::vector<std::string>{sixty});
    testing::internal::CaptureStdout();
    std::string sixty_one(61, 'X');
    EXPECT_EQ(cmd_send_str(sixty_one.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error gcode len > 60\r");
    EXPECT_EQ(line.drain(), "");
}

TEST(Uart, SettingsAndRefusals) {
    mcu_line line;
    int fd = line.slave();
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);

    struct {
        int baud, bits;
        char parity;
        int stop;
        char flow;
        const char* message;
    } refused[] = {
        {576000, 8, 'n', 1, 'n', "Baud rate not supported"},
        {1000000, 8, 'n', 1, 'n', "Baud rate not supported"},
        {500000, 9, 'n', 1, 'n', "Data bits not supported"},
        {500000, 8, 'x', 1, 'n', "Parity not supported"},
        {500000, 8, 'n', 1, 'q', "Flow control parameter error"},
    };
    // Every refusal returns -1, prints its reason and leaves the terminal settings identical byte
    // for byte, so each check happens before anything is applied.
    for (const auto& r : refused) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(uart_set(fd, r.baud, r.bits, r.parity, r.stop, r.flow), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(r.message), std::string::npos);
        termios now{};
        tcgetattr(fd, &now);
        EXPECT_EQ(memcmp(&now, &before, sizeof now), 0) << r.message;
    }

    // An unsupported stop-bit count only prints.
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_set(fd, 500000, 8, 'n', 3, 'n'), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Stop bits not supported"),
              std::string::npos);

    // Every listed rate, 0 included, is accepted, unlike 576000 and 1000000 above.
    for (int baud : {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
                     38400, 57600, 115200, 230400, 460800, 500000, 921600}) {
        EXPECT_EQ(uart_set(fd, baud, 8, 'n', 1, 'n'), 0) << baud;
    }

    ASSERT_EQ(uart_set(fd, 500000, 8, 'n', 1, 'n'), 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
#ifndef QRLO_EMULATED_TESTS
    // qemu-user's table of terminal speeds stops short of 500000 baud.
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B500000));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B500000));
#endif
    // At 500000 8N1 with no flow control, the port is set to 8 data bits, no parity, one stop bit
    // and no RTS/CTS. The receiver is on and modem lines are ignored. There is no software flow or
    // parity check, output is unprocessed, and input is non-canonical without echo or signals.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    // VMIN 1 and VTIME 1 make a read wait for at least one byte, then for at most a tenth of a
    // second between further bytes.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);

    // Seven data bits, even parity, two stop bits and 'h' flow control.
    ASSERT_EQ(uart_set(fd, 115200, 7, 'e', 2, 'h'), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // (A pty keeps its character size and parity bits in c_cflag as they
    // are; the stop bits and the input flags show the new settings.)
    EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(t.c_iflag & (INPCK | ISTRIP), static_cast<tcflag_t>(INPCK | ISTRIP));
}

// The input is raw: nothing changes or eats a byte, whatever the driver
// had set; parity and software flow control still set what they need.
TEST(Uart, InputIsRaw) {
    // Each flag either translates CR and NL, drops CR, strips the eighth bit, consumes XON or
    // XOFF, or acts on breaks and parity marks, and each would alter or eat a byte of the reply
    // below.
    const tcflag_t eating = ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK;
    mcu_line line;
    int fd = line.slave();
    termios cooked{};
    ASSERT_EQ(tcgetattr(fd, &cooked), 0);
    // Turning them all on first means uart_set must actively clear them instead of finding them
    // already off.
    cooked.c_iflag |= eating;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);

    ASSERT_EQ(uart_set(fd, 500000, 8, 'n', 1, 'n'), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag & eating, 0u) << std::hex << t.c_iflag;
    // What the MCU says arrives as it said it.
    const std::string reply = "M28S1\r\n\x11\x13\x0D\xB0";
    line.mcu_says(reply);
    std::string got;
    char buf[64];
    // Up to 50 reads; the loop stops as soon as as many bytes as were sent have arrived.
    for (int i = 0; i < 50 && got.size() < reply.size(); ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(hex(got), hex(reply));

    // Even parity turns on ISTRIP and 's' turns on IXON and IXOFF, while the translating flags
    // stay off.
    ASSERT_EQ(uart_set(fd, 500000, 8, 'e', 1, 's'), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag & (ISTRIP | IXON | IXOFF), static_cast<tcflag_t>(ISTRIP | IXON | IXOFF));
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | BRKINT | PARMRK), 0u);
}

// init_serial returns -1 when the open fails, leaving fd negative. It returns -2 when the file
// opens but cannot be set up, leaving fd holding the open descriptor, which the caller closes.
TEST(Uart, InitSerialReportsWhatFailed) {
    std::atomic<int> fd{-1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_serial(fd, "/tmp/qrlo_no_such_uart", 500000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /tmp/qrlo_no_such_uart failed\n");
    EXPECT_LT(fd.load(), 0);
    // A file is not a terminal: opened, but it cannot be set up.
    scratch_dir dir;
    write_file_atomic(dir.path() + "/plain", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_serial(fd, (dir.path() + "/plain").c_str(), 500000), -2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("set uart " + dir.path() + "/plain failed"), std::string::npos) << out;
    EXPECT_GE(fd.load(), 0);
    close(fd);
}
