/*
 * Runs a firmware transfer to the MCUs, driven by the MCU's replies. ota_exec sends the request
 * for an image and sets status_ota. process_ota then answers each reply: "OTAn" gets the file
 * information and a fresh packet count, "OK" gets the next data packet or the end tag, and
 * "MD5..." reports the outcome over the status channel. The three counters are shared by
 * cal_bin_packcount, write_data and write_endtag, so a transfer needs its "OTAn" reply before any
 * "OK". After MCU 1 succeeds, the transfer moves on to MCU 2 when that image exists, and APPRUN
 * ends it.
 */
#include "update/mcu_ota.h"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/routes.h"
#include "core/state.h"
#include "mcu/serial.h"
#include "status/ws_server.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

// cal_bin_packcount sets all three from the image size, write_data advances the send counter after
// each packet it writes, and write_endtag sets that counter back to 0.
std::atomic<int32_t> bin_file_package_count{0};
std::atomic<int32_t> bin_file_count_send{0};
std::atomic<int32_t> bin_file_batch{0};

namespace {

// Seven bytes, including the trailing NUL; written after the last image's MD5 success.
const uint8_t k_apprun[] = {'A', 'P', 'P', 'R', 'U', 'N', 0};

// Returns write's own result, -1 on error; a write interrupted by a signal is tried again.
int write_packet(int fd, const uint8_t* data, size_t n) {
    // One write per packet, as for frames: nothing of another thread's
    // lands inside it.
    ssize_t w;
    do {
        w = write(fd, data, n);
    } while (w < 0 && errno == EINTR);
    return static_cast<int>(w);
}

// Pushes {"type":"ota","info":{"action":...}} to the status clients; with a null action the info
// member is left out, as happens for an MD5 reply that holds neither error1 nor ok1.
void send_ota_message(const char* action) {
    Json::Value message(Json::objectValue);
    message["type"] = "ota";
    if (action) message["info"]["action"] = action;
    std::string text = json_write(message);
    report_ws_status(text.data(), text.size());
}

// An image that cannot be read for its next packet: the transfer stops
// here, `status_ota` stays with its MCU so that "/ota/start" can retry.
void image_unreadable(int kind) {
    // Kind 2 is MCU 1's image; any other kind is reported as MCU 2.
    const bool mcu1 = kind == 2;
    printf("%s image cannot be read, upgrade stopped\n", mcu1 ? "mcu1" : "mcu2");
    send_ota_message(mcu1 ? "failure1" : "failure2");
}

}  // namespace

// Splits the value big-endian: 1300 (0x00000514) gives b3=0, b2=0, b1=0x05, b0=0x14.
void makeu32_to_u8(uint32_t value, uint8_t* b3, uint8_t* b2, uint8_t* b1, uint8_t* b0) {
    *b3 = static_cast<uint8_t>(value >> 24);
    *b2 = static_cast<uint8_t>(value >> 16);
    *b1 = static_cast<uint8_t>(value >> 8);
    *b0 = static_cast<uint8_t>(value);
}

int ota_exec(int kind) {
    // A carving status of 20 or 21 is only logged; it does not hold the request back.
    if (status_carving == 20 || status_carving == 21) printf("stilling status\n");
    if (kind >= 4) {
        printf("undefine ota status\n");
        return 0;
    }
    if (kind == 2) {
        int r = cmd_ota_gd303();
        // status_ota changes only when r is above 0; otherwise the state stays as it was.
        if (r > 0) status_ota = 2;
        return r;
    }
    if (kind == 3) {
        int r = cmd_ota_gd515();
        if (r > 0) {
            printf("write ota2-1 cmd:%d\n", r);
            status_ota = 3;
        }
        return r;
    }
    // Kinds below 2 send nothing and return 0.
    return 0;
}

int ota_file_info(int fd, const std::string& path) {
    printf("ota_file_info%d\n", __LINE__);
    const std::string real = board_path(path);
    const std::string md5 = get_file_md5(real);
    const uint32_t size = get_file_size(real);
    // Layout: "SIZE" and a NUL in bytes 0-4, the size big-endian in bytes 5-8, and 32 bytes of the
    // digest text in bytes 9-40, which makes 41 bytes in all.
    uint8_t packet[k_ota_file_info_size] = {'S', 'I', 'Z', 'E', 0};
    makeu32_to_u8(size, &packet[5], &packet[6], &packet[7], &packet[8]);
    memcpy(packet + 9, md5.data(), 32);
    return write_packet(fd, packet, sizeof packet);
}

int cal_bin_packcount(const std::string& path) {
    const uint32_t size = get_file_size(board_path(path));
    bin_file_count_send = 0;
    // A size of 1300 is 2 x 512 with 276 left over, so three packets, the last one 276 bytes. A
    // size of 1024 gives two full packets and batch 0. A size of 0 gives no packets, so the first
    // "OK" gets the end tag.
    bin_file_batch = static_cast<int32_t>(size % k_ota_packet_size);
    bin_file_package_count = static_cast<int32_t>(size / k_ota_packet_size + (size % k_ota_packet_size ? 1 : 0));
    return bin_file_package_count;
}

int write_binfile(int fd, const std::string& path) {
    const int32_t index = bin_file_count_send;
    const bool last = index == bin_file_package_count - 1;
    // Only the last packet of an image whose size is not a multiple of 512 is short; every other
    // packet reads a full 512 bytes at offset index*512.
    const uint32_t n = last && bin_file_batch != 0 ? static_cast<uint32_t>(bin_file_batch.load()) : k_ota_packet_size;
    // Layout: "CODE" and a NUL, the data length big-endian in bytes 5-6, the data from byte 7,
    // then its CRC-16 big-endian; n + 9 bytes in all, 521 for a full packet.
    uint8_t packet[k_ota_packet_size + 9] = {'C', 'O', 'D', 'E', 0};
    // The image is opened again for each packet, so no descriptor stays open between MCU replies.
    int in = open(board_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    ssize_t got;
    do {
        got = pread(in, packet + 7, n, static_cast<off_t>(index) * k_ota_packet_size);
    } while (got < 0 && errno == EINTR);
    close(in);
    // The image changed under the transfer (cut short): its packets can no
    // longer be what the file information announced.
    if (got != static_cast<ssize_t>(n)) return -1;
    packet[5] = static_cast<uint8_t>(n >> 8);
    packet[6] = static_cast<uint8_t>(n & 0xFF);
    const uint16_t crc = cal_crc16(packet + 7, static_cast<uint16_t>(n));
    packet[7 + n] = static_cast<uint8_t>(crc >> 8);
    packet[8 + n] = static_cast<uint8_t>(crc & 0xFF);
    return write_packet(fd, packet, n + 9);
}

int write_endtag(int fd, int kind) {
    // The send index is cleared whatever the kind; kinds other than 2 and 3 write no tag and
    // return 0.
    bin_file_count_send = 0;
    if (kind == 2) {
        sleep_ms(300);
        const uint8_t tag[] = {'E', 'N', 'D', '1', 0};
        return write_packet(fd, tag, sizeof tag);
    }
    if (kind == 3) {
        sleep_ms(1000);
        const uint8_t tag[] = {'E', 'N', 'D', '2', 0};
        return write_packet(fd, tag, sizeof tag);
    }
    return 0;
}

bool write_data(int fd, int kind, const std::string& path) {
    printf("total[%u],send[%u]\n", static_cast<unsigned>(bin_file_package_count.load()),
           static_cast<unsigned>(bin_file_count_send.load()));
    // The index advances only when write_binfile did not fail, so a packet that failed is sent
    // again on the next "OK".
    if (bin_file_count_send < bin_file_package_count) {
        if (write_binfile(fd, path) < 0) return false;
        ++bin_file_count_send;
    } else {
        // The end tag's write result is not checked, so this branch always returns true.
        write_endtag(fd, kind);
    }
    return true;
}

void process_ota(int fd, int status, const char* text, int) {
    // status only gates the call; the branches below read status_ota itself, which this function
    // changes as it goes.
    if (status != 2 && status != 3) return;
    auto holds = [text](const char* s) { return strstr(text, s) != nullptr; };

    // An "OTAn" reply starts, or starts over, that image: first the file information, then a fresh
    // packet count and send index.
    if (holds("OTA1")) {
        ota_file_info(fd, k_mcu1_image);
        cal_bin_packcount(k_mcu1_image);
        status_ota = 2;
    }
    if (holds("OTA2")) {
        printf("%s:%d\n", "process_ota", __LINE__);
        ota_file_info(fd, k_mcu2_image);
        cal_bin_packcount(k_mcu2_image);
        status_ota = 3;
    }
    // An MD5ok1 reply that moves on to MCU 2 sets status_ota to 3, so the MCU 2 block below also
    // checks this same reply text.
    if (status_ota == 2) {
        if (holds("OK") && !write_data(fd, 2, k_mcu1_image)) image_unreadable(2);
        if (holds("MD5")) {
            const char* action = nullptr;
            if (holds("MD5error1")) {
                // A failed check leaves status_ota at 2, so /ota/start requests MCU 1's image
                // again.
                status_ota = 2;
                action = "failure1";
                printf("mcu1 upgrade failed!\n");
            }
            if (holds("MD5ok1")) {
                printf("mcu1 upgrade successfully!\n");
                if (unlink(board_path(k_mcu1_image).c_str()) != 0) printf("not mcu1.bin exist!\n");
                action = "success1";
                // Without an MCU 2 image the application is started at once; status_ota 4 and
                // "success" follow only when the APPRUN write reported bytes, otherwise the state
                // stays 2 with "success1".
                if (!file_exists(board_path(k_mcu2_image))) {
                    sleep_ms(500);
                    if (write_packet(fd, k_apprun, sizeof k_apprun) > 0) {
                        printf("no mcu2.bin exist goto apprun step\n");
                        action = "success";
                        status_ota = 4;
                    }
                } else {
                    sleep_ms(50);
                    status_ota = 3;
                    // MCU 2's transfer is requested at once, from inside this reply's handling.
                    ota_exec(3);
                }
            }
            send_ota_message(action);
        }
    }
    if (status_ota == 3) {
        if (holds("OK") && !write_data(fd, 3, k_mcu2_image)) image_unreadable(3);
        if (holds("MD5")) {
            if (holds("ok2")) {
                status_ota = 0;
                printf("mcu2 upgrade successfully!\n");
                if (unlink(board_path(k_mcu2_image).c_str()) != 0) printf("mcu2.bin  not exist!\n");
                // APPRUN's write result is not checked; status_ota ends at 4 and both "success2"
                // and "success" are pushed.
                write_packet(fd, k_apprun, sizeof k_apprun);
                send_ota_message("success2");
                send_ota_message("success");
                status_ota = 4;
            } else if (holds("error2")) {
                // Stays 3 so that /ota/start can request MCU 2's image again.
                status_ota = 3;
                printf("mcu2 upgrade failed!\n");
                send_ota_message("failure2");
            } else {
                printf("mcu2 md5 unknown status\n");
            }
        }
    }
    if (holds("motion_mcu")) printf("mcu1 motion mcu restart \n");
}
