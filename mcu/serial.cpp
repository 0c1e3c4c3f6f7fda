/*
 * Opens the MCU and LightBurn UARTs as raw ports and sends the MCU framed payloads. A pair of
 * Modbus CRC tables is built at compile time and feeds cal_crc16, and comm_serial_entrance puts
 * that CRC into a frame that goes out in one write to fd_serial_mcu. The cmd_ helpers build fixed
 * text or one-byte payloads and all go through that same entrance. Until cmd_init_gd303 opens the
 * MCU port, fd_serial_mcu holds -1, so every send before then writes to -1 and fails.
 */
#include "mcu/serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "lightburn/lightburn.h"
#include "util/board.h"

// Both start at -1 and are set by init_serial, which stores the open result even when configuring
// the port fails afterwards.
std::atomic<int> fd_serial_mcu{-1};
std::atomic<int> fd_serial_lightburn{-1};

namespace {

// The classic pair of Modbus tables: one step per payload byte. The "high"
// table holds the low byte of the reflected CRC-16 (polynomial 0xA001) table
// entry, the "low" table its high byte.
struct crc_tables {
    std::array<uint8_t, 256> hi{};
    std::array<uint8_t, 256> lo{};
};

// Each entry is the reflected CRC of the single byte i, taken bit by bit. For i = 1 the eight
// shifts give 0xA001, 0xF001, 0xD801, 0xCC01, 0xC601, 0xC301, 0xC181 and then 0xC0C1, so hi[1] =
// 0xC1 and lo[1] = 0xC0.
constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        t.hi[i] = static_cast<uint8_t>(crc & 0xFF);
        t.lo[i] = static_cast<uint8_t>(crc >> 8);
    }
    return t;
}

constexpr crc_tables k_crc = make_crc_tables();
// The table is checked at compile time against known entries, so a change to the generator cannot
// build silently wrong frames.
static_assert(k_crc.hi[1] == 0xC1 && k_crc.lo[1] == 0xC0 && k_crc.hi[255] == 0x40 &&
                  k_crc.lo[255] == 0x40,
              "Modbus CRC tables");

// Only the rates listed here are accepted. For any other rate ok is false and the B0 returned must
// not be used; uart_set refuses such a rate.
speed_t speed_code(int baud, bool& ok) {
    ok = true;
    switch (baud) {
        case 0: return B0;
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 921600: return B921600;
        default: ok = false; return B0;
    }
}

}  // namespace

int uart_open(const char* path) { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }

// The settings are only applied by tcsetattr at the end, so every early return leaves the port as
// it was. Returns 0 on success or -1.
int uart_set(int fd, int baud, int data_bits, char parity, int stop_bits, char flow) {
    termios opt;
    if (tcgetattr(fd, &opt) != 0) {
        printf("tcgetattr failed\n");
        return -1;
    }
    // Raw input: nothing may change or eat a byte of the MCU's replies (a
    // carriage return turned into a line feed, 0x11 and 0x13 taken as flow
    // control, the eighth bit stripped, a break read as a signal). Parity
    // and software flow control below set the flags they need again.
    opt.c_iflag &= ~(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | BRKINT | PARMRK);
    bool ok;
    speed_t speed = speed_code(baud, ok);
    if (!ok) {
        printf("Baud rate not supported\n");
        return -1;
    }
    cfsetispeed(&opt, speed);
    cfsetospeed(&opt, speed);

    opt.c_cflag &= ~CSIZE;
    switch (data_bits) {
        case 5: opt.c_cflag |= CS5; break;
        case 6: opt.c_cflag |= CS6; break;
        case 7: opt.c_cflag |= CS7; break;
        case 8: opt.c_cflag |= CS8; break;
        default: printf("Data bits not supported\n"); return -1;
    }

    switch (parity) {
        case 'N':
        case 'n':
            opt.c_cflag &= ~PARENB;
            opt.c_iflag &= ~INPCK;
            break;
        case 'E':
        case 'e':
            opt.c_cflag |= PARENB;
            opt.c_cflag &= ~PARODD;
            opt.c_iflag |= (INPCK | ISTRIP);
            break;
        case 'O':
        case 'o':
            opt.c_cflag |= (PARENB | PARODD);
            opt.c_iflag |= (INPCK | ISTRIP);
            break;
        default: printf("Parity not supported\n"); return -1;
    }

    switch (stop_bits) {
        case 1: opt.c_cflag &= ~CSTOPB; break;
        case 2: opt.c_cflag |= CSTOPB; break;
        default: printf("Stop bits not supported\n"); break;
    }

    switch (flow) {
        case 'H':
        case 'h':
            opt.c_cflag |= CRTSCTS;
            opt.c_iflag &= ~(IXON | IXOFF | IXANY);
            break;
        case 'N':
        case 'n':
            opt.c_cflag &= ~CRTSCTS;
            opt.c_iflag &= ~(IXON | IXOFF | IXANY);
            break;
        case 'S':
        case 's':
            opt.c_cflag &= ~CRTSCTS;
            opt.c_iflag |= (IXON | IXOFF | IXANY);
            break;
        default: printf("Flow control parameter error\n"); return -1;
    }

    // CREAD enables the receiver and CLOCAL ignores the modem lines, so the port works without a
    // carrier signal.
    opt.c_cflag |= (CREAD | CLOCAL);
    opt.c_oflag &= ~OPOST;
    opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    // A read blocks until at least one byte has arrived, then returns. The reader therefore gets
    // whatever has been buffered, not whole messages.
    opt.c_cc[VMIN] = 1;
    opt.c_cc[VTIME] = 1;

    // Discards bytes received before the new settings take effect, so stale input is not read as a
    // reply.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        printf("tcsetattr failed\n");
        return -1;
    }
    return 0;
}

// Returns 0, -1 when the open fails, or -2 when configuring fails; in the -2 case fd still holds
// the open descriptor.
int init_serial(std::atomic<int>& fd, const char* path, int baud) {
    fd = uart_open(board_path(path).c_str());
    if (fd < 0) {
        printf("open %s failed\n", path);
        return -1;
    }
    if (uart_set(fd, baud, 8, 'n', 1, 'n') == -1) {
        printf("set uart %s failed\n", path);
        return -2;
    }
    return 0;
}

// The CRC register is kept as two bytes, and each payload byte picks one table entry. Example: for
// the single byte 0x00 the index is 0xFF, so hi = 0xFF ^ 0x40 = 0xBF and lo = 0x40. The result is
// 0xBF40, the MODBUS CRC 0x40BF with its bytes swapped. An empty payload gives 0xFFFF.
uint16_t cal_crc16(const uint8_t* data, uint16_t n) {
    uint8_t hi = 0xFF;
    uint8_t lo = 0xFF;
    while (n--) {
        unsigned idx = hi ^ *data++;
        hi = static_cast<uint8_t>(lo ^ k_crc.hi[idx]);
        lo = k_crc.lo[idx];
    }
    return static_cast<uint16_t>(hi << 8 | lo);
}

// A zero-length payload still sends a 6-byte frame: F5 00 00 FF FF AA.
int comm_serial_entrance(const uint8_t* payload, uint32_t n) {
    // The frame buffer holds 512 payload bytes; a longer payload would not fit.
    if (n > k_max_payload) return -1;
    // The cast cannot truncate, because n is at most 512 here.
    uint16_t crc = cal_crc16(payload, static_cast<uint16_t>(n));
    uint8_t frame[k_max_payload + k_frame_overhead] = {0};
    frame[0] = 0xF5;
    frame[1] = static_cast<uint8_t>(n >> 8);
    frame[2] = static_cast<uint8_t>(n & 0xFF);
    if (n) memcpy(frame + 3, payload, n);
    // The high byte of cal_crc16's result is the CRC's low byte, so this puts the low byte first
    // on the line.
    frame[3 + n] = static_cast<uint8_t>(crc >> 8);
    frame[4 + n] = static_cast<uint8_t>(crc & 0xFF);
    frame[5 + n] = 0xAA;
    // One write per frame: a write to a terminal is not interleaved with
    // another thread's, so frames from several threads stay whole.
    int ret = static_cast<int>(write(fd_serial_mcu.load(), frame, n + k_frame_overhead));

    // Only short payloads such as commands are traced; 512-byte job packets are not. The log text
    // stops at the first NUL in the payload.
    if (n <= 63) {
        printf("soc->mcu[%d]:", ret);
        for (uint32_t i = 0; i < n + k_frame_overhead; ++i) printf("%.2X ", frame[i]);
        // The logger is looked up by name on each call and skipped when it is not registered.
        if (auto logger = spdlog::get("ratating_logger")) {
            logger->info("soc->mcu {}", std::string(reinterpret_cast<const char*>(payload),
                                                    strnlen(reinterpret_cast<const char*>(payload), n)));
        }
        printf("\n");
    }
    return ret;
}

int comm_serial_raw(const uint8_t* data, uint32_t n) {
    return static_cast<int>(write(fd_serial_mcu.load(), data, n));
}

int cmd_send_str(const char* text) {
    size_t len = strlen(text);
    // Text of more than 60 characters is refused with -1 and nothing is sent.
    if (len > 60) {
        printf("error gcode len > 60\r");
        return -1;
    }
    return comm_serial_entrance(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(len));
}

int cmd_send_action(int8_t action) {
    uint8_t b = static_cast<uint8_t>(action);
    return comm_serial_entrance(&b, 1);
}

int cmd_send_origin() { return cmd_send_str("$H\n"); }

int cmd_control_buzzer(int kind) {
    uint8_t b;
    if (kind == 1) {
        b = 0xC1;
    } else if (kind == 2) {
        b = 0xC2;
    } else {
        printf("undefine buzzer item\n");
        b = '0';
    }
    printf("%s,%d,%.2X\n", __func__, __LINE__, b);
    return comm_serial_entrance(&b, 1);
}

// The single 0xFF byte is the interrupt the streaming code sends after repeated CRC errors, before
// it sends the packet again. Returns 0 whatever the write gave.
int cmd_b2_interrupt() {
    uint8_t b = 0xFF;
    printf("%s,%d,%.2X\n", __func__, __LINE__, b);
    if (auto logger = spdlog::get("ratating_logger")) {
        logger->info("{}{}send 0xff to 303", __func__, __LINE__);
    }
    comm_serial_entrance(&b, 1);
    return 0;
}

int cmd_calibrate_camera() {
    char buf[16];
    snprintf(buf, sizeof buf, "%s\n", "M131");
    printf("cmd_calibrate_camera %d\n", 289);
    return comm_serial_entrance(reinterpret_cast<const uint8_t*>(buf),
                                static_cast<uint32_t>(strlen(buf)));
}

// Opens the MCU port first, because every later send writes to fd_serial_mcu. The three queries
// then go out together in one frame. sizeof cmd counts the terminating NUL, one more than strlen,
// but only the strlen bytes are sent. Returns 0 even when the open failed.
int cmd_init_gd303() {
    init_serial(fd_serial_mcu, k_mcu_uart, k_uart_baud);
    lbn_mcu_mode_change(1);
    static const char cmd[] = "$GETID\n$GETVER\nM134\n";
    printf("sizof:%d,len:%d\n", static_cast<int>(sizeof cmd), static_cast<int>(strlen(cmd)));
    comm_serial_entrance(reinterpret_cast<const uint8_t*>(cmd), static_cast<uint32_t>(strlen(cmd)));
    return 0;
}

// Only opens the LightBurn port; init_serial's result is ignored.
int cmd_init_w515() {
    init_serial(fd_serial_lightburn, k_lightburn_uart, k_uart_baud);
    return 0;
}

// Goes through cmd_send_str, so the command is held to its 60-character limit.
int cmd_ota_gd303() {
    printf("mcu GD303 upgrade\n");
    return cmd_send_str("$OTA1\n");
}

int cmd_ota_gd515() {
    printf("mcu py upgrade\n");
    return cmd_send_str("$OTA2\n");
}
