// Firmware transfer to the two MCUs over the MCU link: the update request
// goes out framed, then the MCU's text replies drive the raw packets (file
// information, 512-byte data packets, end tag, start of the application).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr const char* k_mcu1_image = "/mnt/UDISK/update/mcu1.bin";
inline constexpr const char* k_mcu2_image = "/mnt/UDISK/update/mcu2.bin";
inline constexpr uint32_t k_ota_packet_size = 512;
inline constexpr size_t k_ota_file_info_size = 41;

// The transfer under way: data packets of the image, packets sent so far
// (also the index of the next one), and the length of the last packet when
// the size is not a multiple of 512 (else 0). Used by the MCU reader
// thread; atomic so that a test or a status line may look at them.
extern std::atomic<int32_t> bin_file_package_count;
extern std::atomic<int32_t> bin_file_count_send;
extern std::atomic<int32_t> bin_file_batch;

// Requests the transfer of one MCU's image: kind 2 sends "$OTA1\n", kind 3
// "$OTA2\n" (and `status_ota` takes the kind when the request went out);
// returns the request's write result. Kind 4 or above: 0, nothing sent.
int ota_exec(int kind);

// One MCU reply text, as the dispatcher hands it over (NUL-terminated);
// `status` is `status_ota` when the reply came. Does nothing unless a
// transfer is under way (2 or 3).
void process_ota(int fd, int status, const char* text, int length);

// The packets, written to `fd` as raw bytes in one write each; image paths
// are device paths.
int ota_file_info(int fd, const std::string& path);
int cal_bin_packcount(const std::string& path);
// Sends the next data packet, or the end tag once all have gone. False
// when the image could not be read for the packet.
bool write_data(int fd, int kind, const std::string& path);
int write_binfile(int fd, const std::string& path);
int write_endtag(int fd, int kind);
void makeu32_to_u8(uint32_t value, uint8_t* b3, uint8_t* b2, uint8_t* b1, uint8_t* b0);
