// The MCU reply dispatcher: any bytes from the MCU, cut into reads of any
// size. Each chunk of the input begins with one byte that gives the size
// of the read that follows it (1 to 256 bytes).
#include "core/fsm.h"
#include "core/state.h"
#include "lightburn/lightburn.h"
#include "mcu/dispatcher.h"
#include "tests/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string& root = fuzz_board();
    (void)root;
    // Each input starts from an idle device.
    lbn_mcu_mode_set(false);
    control_change_status(MOTOR_CTRL_IDLE);
    status_btn = 4;
    status_carving = 3;
    flag_carving = false;
    char buf[4096];
    int fd = fd_serial_mcu.load();
    size_t at = 0;
    while (at < size) {
        size_t n = static_cast<size_t>(data[at++]) + 1;
        n = std::min(n, size - at);
        if (n == 0) break;
        memcpy(buf, data + at, n);
        buf[n] = '\0';
        at += n;
        dispatch_mcu_chunk(fd, buf, static_cast<int>(n));
    }
    return 0;
}
