/*
 * Parses what the MCU sends on its UART and turns each read into updates of the shared state.
 * func_recv_serial hands each read chunk to dispatch_mcu_chunk. In LightBurn mode that relays the
 * chunk unchanged; otherwise it logs the chunk and picks one handler by the first marker it finds,
 * in a fixed order. The handlers turn replies into laser_info flags and send states that wake the
 * state machine, into status words, focus results and mode changes. A chunk with none of the
 * markers goes through every general handler in turn, so one chunk may feed several of them.
 */
#include "mcu/dispatcher.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/led.h"
#include "config/cfg_parse.h"
#include "core/fsm.h"
#include "lightburn/lightburn.h"
#include "mcu/serial.h"
#include "mcu/stream.h"
#include "status/ws_server.h"
#include "update/mcu_ota.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

namespace {

constexpr size_t k_recv_buffer = 4096;
// Written by the reader, read by the init mode.
std::atomic<uint32_t> g_head_replies{0};

// Clears g_buff_cmd_mcu and copies at most 255 bytes of text into it.
void store_cmd_reply(const char* text) {
    // The lock is held for both the clear and the copy, so a reader under the same mutex never
    // sees a half-written reply.
    std::lock_guard<std::mutex> lk(g_buff_cmd_mcu_mtx);
    memset(g_buff_cmd_mcu, 0, sizeof g_buff_cmd_mcu);
    // The last byte stays zero from the memset, so the stored text is always terminated.
    strncpy(g_buff_cmd_mcu, text, sizeof g_buff_cmd_mcu - 1);
}

// The characters of s from `from` up to the first `stop` (or the end), at
// most `max` of them.
std::string field(const char* s, size_t from, char stop, size_t max) {
    size_t len = strlen(s);
    std::string out;
    // E.g. field("ab:12\n", 3, '\n', 7) returns "12".
    for (size_t i = from; i < len && s[i] != stop && out.size() < max; ++i) out += s[i];
    return out;
}

}  // namespace

uint32_t laser_head_replies() { return g_head_replies.load(); }

void serial_send_is_ok() {
    // Stored directly, not through laser_set_send_state, so nothing wakes here; the wake depends
    // on stream_on_accepted below.
    laser_info.send_state = 1;
    // The next packet goes out from here when nothing else is to be done;
    // otherwise the state machine takes the reply.
    if (!stream_on_accepted()) g_fsm_wake.notify();
}
void serial_send_is_notok() { laser_set_send_state(-1); }
void serial_send_is_crc_err() { laser_set_send_state(-2); }
void device_is_Resume() { laser_flag_signal(resume_flag); }
void device_is_paused() {
    printf("%s,%d\n", __func__, __LINE__);
    laser_flag_signal(paused_flag);
}
void device_is_Stoped() { laser_flag_signal(stoped_flag); }
void device_is_Finish() { laser_flag_signal(finish_flag); }

void process_init(const char* text, int) {
    // Only the fifth character is looked at; shorter text is logged as unknown.
    char axis = strlen(text) > 4 ? text[4] : '\0';
    switch (axis) {
        case '0': printf("axis x ok\n"); break;
        case '1': printf("axis y ok\n"); break;
        case '2': printf("axis z ok\n"); break;
        default: printf("unknow axis data\n"); break;
    }
}

void process_error(int, const char* text, int n) {
    char after = strlen(text) > 4 ? text[4] : '\0';
    printf("error:%d,%s--%c\n", n, text, after);
    if (n < 5) return;
    // The code starts after "ERR:"; atoi gives 0 when no digits follow.
    int code = atoi(text + 4);
    int old = g_error_status.load();
    // A repeated code is handled once: only a change is stored, reported on the status channel and
    // acted on.
    if (code == old) return;
    printf("%s-%d:%d,%d\n", __func__, __LINE__, code, old);
    g_error_status = code;
    printf("error:%d\n", code);
    report_status(2, code);
    // Listed codes that only break are just reported; 1 sends action byte 0xA1 to the MCU, 4 drops
    // to idle, and 20 and 21 report again and ask the state machine to pause.
    switch (code) {
        case 0:
        case 2:
        case 3:
        case 6:
        case 10:
        case 11:
        case 12:
        case 13:
        case 22:
            break;
        case 1:
            printf("%s:%d\n", __func__, __LINE__);
            cmd_send_action(static_cast<int8_t>(0xA1));
            break;
        case 4:
            control_change_status(MOTOR_CTRL_IDLE);
            break;
        case 14:
            report_status(2, 14);
            break;
        case 20:
        case 21:
            report_status(2, code);
            ctrl_change_to_Pause();
            break;
        default:
            printf("unknown error value%d\n", code);
            break;
    }
}

void process_focus(const char* text, int n) {
    // Both results are reset on every focus reply, so a failed or unparsed reply leaves zeros.
    focus_distance = 0.0f;
    focus_height_z = 0.0f;
    printf("%s:%d-%s-%d\n", __func__, __LINE__, text, n);

    if (strstr(text, "ERROR")) {
        // Without "ERROR_" and a digit the reply names no error id: the
        // measurement still ends, but no id is reported.
        const char* e = strstr(text, "ERROR_");
        // Only one digit is read: "ERROR_12" reports 1.
        if (e && e[6] >= '0' && e[6] <= '9') {
            int value = e[6] - '0';
            printf("errid:%c-%d\n", e[6], value);
            report_status(4, value);
        }
        g_status_focus = 3;
    }

    // Parsed only while a measurement runs (1); an error reply has already set 3 above, so any
    // numbers in it are ignored.
    if (g_status_focus == 1 && strstr(text, "M130Z")) {
        const char* d = strchr(text, 'd');
        size_t dpos = d ? static_cast<size_t>(d - text) : strlen(text);
        std::string dist;
        // The distance starts at the seventh character and runs to the 'd', at most 7 characters;
        // e.g. "M130Z:12.5d:30\n" gives 12.5, and the height, read from two past the 'd' up to the
        // newline, gives 30.
        for (size_t i = 6; i < dpos && dist.size() < 7 && text[i]; ++i) dist += text[i];
        for (char c : dist) printf("%.2X ", static_cast<unsigned char>(c));
        focus_distance = static_cast<float>(atof(dist.c_str()));

        std::string height = d ? field(text, dpos + 2, '\n', 7) : std::string();
        for (char c : height) printf("%.2X ", static_cast<unsigned char>(c));
        focus_height_z = d ? static_cast<float>(atof(height.c_str())) : 0.0f;

        printf("distance:%f,focus_height_z:%f\n", focus_distance.load(), focus_height_z.load());
        printf("focusing mode finished\n");
        g_status_focus = 2;
    }
}

void process_finish() {
    const mode_ticket ticket = control_status_ticket();
    status_carving = 3;
    status_btn = 3;
    // The reader thread itself sleeps here, so no other MCU reply is read for these 2 s.
    sleep_s(2);
    set_led_white_on();
    device_is_Finish();
    // Only if nothing changed the mode during the pause: a job uploaded
    // meanwhile stays ready.
    control_change_status_if(ticket, MOTOR_CTRL_FINISH);
    printf(" finished curving1");
}

void process_laserscan(const char*, int) {}

void process_base_info(const char* text, int n) {
    cfg_parse cfg;
    if (strstr(text, "$H Z1")) printf("restore origin point fail\n");
    if (const char* p = strstr(text, "ID")) {
        // The id follows "ID" and one separator character.
        cfg.update_laser_id(p[2] ? p + 3 : p + 2, n - 4);
    }
    if (const char* p = strstr(text, "V1")) cfg.update_mcu_ver(p, n - 4);
    if (const char* p = strstr(text, "M26")) {
        store_cmd_reply(text);
        // Every M26 reply is stored, but only one with 'S' right after "M26" counts as a head
        // reply.
        if (p[3] == 'S') ++g_head_replies;
        if (get_cur_status() == MOTOR_CTRL_INIT) {
            // The state digit comes after the 'S'; e.g. "M26S1" in init homes and goes idle, and a
            // missing digit gives -1.
            int state = (p[3] && p[4]) ? p[4] - '0' : -1;
            printf("query laser header status:%d\n", state);
            switch (state) {
                case 1:
                    cmd_send_origin();
                    printf("laser header keep 45 degree status\n");
                    control_change_status(MOTOR_CTRL_IDLE);
                    break;
                case 2:
                    printf("laser header keep vertical status\n");
                    // If the reply to this query holds "M28", the block below ends init by moving
                    // to idle.
                    cmd_send_str("M28\n\r");
                    break;
                case 0:
                    printf("laser header keep 0 degree status,return origin position fail\n");
                    control_change_status(MOTOR_CTRL_IDLE);
                    break;
                default:
                    printf("laser header keep undefined status\n");
                    break;
            }
        }
    }
    if (strstr(text, "M27")) {
        // Stored without its first character.
        store_cmd_reply(text[0] ? text + 1 : text);
        printf("query system coordination info!\n");
    }
    if (strstr(text, "M28")) {
        printf("query suite status:%s\n", strlen(text) >= 5 ? text + 5 : "");
        if (strstr(text, "H0") && get_cur_status() == MOTOR_CTRL_INIT) {
            cmd_send_origin();
            set_led_white_on();
            sleep_us(500);
            cmd_control_buzzer(1);
        } else {
            store_cmd_reply(text[0] ? text + 1 : text);
        }
        // Any reply holding "M28" moves to idle, in init or not.
        control_change_status(MOTOR_CTRL_IDLE);
    }
}

void process_carve(int, int status, const char* text, int) {
    printf("status:%d--", status);
    // The first byte picks the action; text replies fall to the default case.
    const auto b = static_cast<unsigned char>(text[0]);
    switch (b) {
        case 0xA0:
            device_is_Resume();
            status_carving = 1;
            flag_carving = true;
            status_btn = 2;
            sleep_ms(50);
            break;
        case 0xA1:
            device_is_paused();
            status_carving = 0;
            status_btn = 0;
            flag_carving = false;
            break;
        case 0xA2: {
            // The job that ended is the one that was started: a job uploaded
            // after it (once its stop was asked for) is kept.
            const std::string job = board_path(k_job_file);
            if (file_exists(job) && !job_file_is_new()) remove(job.c_str());
            device_is_Stoped();
            status_carving = 3;
            flag_carving = false;
            status_btn = 3;
            device_is_Finish();
            printf("current task cancel or finished status_carving:%d,status_btn:%d\n",
                   status_carving.load(), status_btn.load());
            break;
        }
        case 0xA5:
            lbn_mcu_mode_set(true);
            break;
        case 0xB0:
            serial_send_is_ok();
            break;
        case 0xB1:
            // A refusal that arrives once the mode is FINISH leaves the status and send state
            // untouched.
            if (get_cur_status() != MOTOR_CTRL_FINISH) {
                status_carving = 20;
                serial_send_is_notok();
            }
            break;
        case 0xB2:
            if (get_cur_status() != MOTOR_CTRL_FINISH) {
                status_carving = 21;
                serial_send_is_crc_err();
            }
            break;
        default:
            if (b == 'O' && text[1] == 'K') {
                printf("OK\n");
            } else if (b != 'M') {
                printf(" undefine mcu cmd:%.2X\n", b);
            }
            break;
    }
}

void dispatch_mcu_chunk(int fd, char* chunk, int n) {
    // In LightBurn mode the raw bytes go to the LightBurn UART and nothing is parsed or logged.
    if (lbn_mcu_mode_get()) {
        ssize_t w = write(fd_serial_lightburn.load(), chunk, static_cast<size_t>(n));
        (void)w;
        return;
    }
    auto logger = spdlog::get("ratating_logger");
    const auto first = static_cast<unsigned char>(chunk[0]);
    // Single accepted or refused bytes go only to the console, not to the rotating log.
    if (n == 1 && (first == 0xB0 || first == 0xB1)) {
        printf("mcu->soc:%02X ", first);
    } else if (n == 1) {
        if (logger) logger->info("mcu->soc:{:02X}", first);
    } else if (first == 0xB0 || first == 0xB1) {
        if (logger) logger->info("mcu->soc:{}", chunk + 1);
    } else {
        printf("%s:%d-%s\n", "func_recv_serial", __LINE__, chunk);
        if (logger) logger->info("{}{}mcu->soc:{}", "func_recv_serial", __LINE__, chunk);
    }

    // The order decides: a chunk holding both "ERR:" and "M130" is handled only as an error, and
    // the general handlers run only when no marker matched.
    if (strstr(chunk, "$HOK")) {
        process_init(chunk, n);
    } else if (const char* e = strstr(chunk, "ERR:")) {
        // The handler sees the text from "ERR:" on.
        process_error(fd, e, 6);
    } else if (strstr(chunk, "M130")) {
        process_focus(chunk, n);
    } else if (strstr(chunk, "M6")) {
        process_finish();
    } else if (strstr(chunk, "Dis:")) {
        process_laserscan(chunk, n - 4);
    } else {
        process_lightburn(chunk, n);
        process_base_info(chunk, n);
        process_ota(fd, status_ota, chunk, n);
        process_carve(fd, status_btn, chunk, n);
    }
}

void func_recv_serial(int& fd) {
    spdlog::get("ratating_logger");
    char buf[k_recv_buffer];
    for (;;) {
        sleep_us(100);
        // The buffer is zeroed and one byte is kept back from the read, so each chunk ends in NUL
        // for the string searches.
        memset(buf, 0, sizeof buf);
        ssize_t n = read(fd, buf, sizeof buf - 1);
        // Errors and empty reads are skipped without a message; the 100 µs sleep above paces the
        // retries.
        if (n <= 0) continue;
        dispatch_mcu_chunk(fd, buf, static_cast<int>(n));
    }
}
