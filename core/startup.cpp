#include "core/startup.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include "api/http_server.h"
#include "board/button.h"
#include "board/led.h"
#include "config/cfg_parse.h"
#include "core/fsm.h"
#include "lightburn/lightburn.h"
#include "mcu/dispatcher.h"
#include "mcu/serial.h"
#include "mcu/stream.h"
#include "status/ws_server.h"
#include "util/board.h"
#include "util/fileutil.h"
#include "util/runner.h"
#include "vision/camera.h"

namespace {

// The wait group of main: SIGINT or SIGTERM marks it done. A semaphore, because the
// signal handler may only use async-signal-safe calls.
struct wait_group {
    sem_t sem;
    wait_group() { sem_init(&sem, 0, 0); }
    void done() { sem_post(&sem); }
    void wait() {
        while (sem_wait(&sem) != 0) {
        }
    }
} g_wait_group;

std::function<void(int, int)> g_startup_observer;

// The monitors run on small stacks of their own. Sanitizer builds need room
// for their instrumentation.
#ifdef QRLO_SANITIZER_BUILD
constexpr size_t k_monitor_stack = 0x40000;
#else
constexpr size_t k_monitor_stack = 0x4000;
#endif

bool start_monitor(void* (*body)(void*), const char* name) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_monitor_stack);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_setname_np(tid, name);
    pthread_detach(tid);
    return true;
}

}  // namespace

void set_startup_observer(std::function<void(int, int)> observer) {
    g_startup_observer = std::move(observer);
}

void setup_loggers() {
    try {
        spdlog::stdout_color_mt("console_logger");
        spdlog::stderr_color_mt("stderr_logger");
        spdlog::rotating_logger_mt("ratating_logger", board_path(k_log_file), 1048576, 1, false);
    } catch (const spdlog::spdlog_ex& e) {
        fprintf(stderr, "logger set-up: %s\n", e.what());
    }
    spdlog::set_level(spdlog::level::debug);
    spdlog::set_pattern("[%^%L%$]%v");
    spdlog::flush_every(std::chrono::seconds(3));
}

void clean_history_file() {
    const std::string job = board_path(k_job_file);
    if (file_exists(job)) remove(job.c_str());
    // Uploads being received and files being rewritten when the earlier run
    // ended leave their temporary files beside the file they were for.
    for (const char* dir : {"/overlay/work/", "/etc/qrlo/", "/etc/wifi/", "/mnt/UDISK/", "/usr/bin/"}) {
        remove_files_named(board_path(dir), is_temp_file_name);
    }
    if (file_exists(board_path(k_update_package))) {
        run_command("rm  -rf " + board_path("/mnt/UDISK/") + "*");
    }
    dir_detect(board_path(k_chunk_dir));
    const std::string swu = board_path(k_system_image);
    if (file_exists(swu)) remove(swu.c_str());
}

void init_hw() {
    clean_history_file();
    {
        cfg_parse cfg;
        cfg.init_mcu_verinfo();

        led_mode_init();
        led_laser_init();
        led_fill_switch(1, 1);
        led_gpio_init();

        btn_gpio_init();
        lbn_mcu_mode_init();

        camera_open(g_camera_fd);
        g_img_buff = camera_cfg(g_camera_fd, g_v4l2_buffer_tmp);

        cmd_init_gd303();
        cmd_init_w515();
    }
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void block_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sig_handler(int) {
    g_wait_group.done();
    int fd = g_camera_fd.load();
    if (fd >= 0) close(fd);
    _exit(0);
}

void log_build_time() {
    if (auto logger = spdlog::get("ratating_logger")) {
        logger->info("build time:{}", build_time_text());
        logger->flush();
    } else {
        printf("get logger error.\n");
    }
}

int daemon_main() {
    setup_loggers();
    log_build_time();

    init_hw();

    // The service manager stops the daemon with SIGTERM; it ends as on SIGINT.
    // Both are taken by the main thread with sigwait (every thread started
    // from here on inherits them blocked), so no other thread is ever
    // interrupted for them; the handler stays for a thread started earlier.
    block_stop_signals();
    signal(SIGINT, sig_handler);
    signal(SIGTERM, sig_handler);
    signal(SIGPIPE, SIG_IGN);

    // Every connection is a descriptor: the limit goes up to what the
    // system allows, and the API's connection cap stays below it with room
    // for the status port's clients, the UARTs, the GPIO files and the logs.
    const long files = raise_open_file_limit();
    http_server_options options;
    options.address = board_config().listen_address;
    options.max_connections =
        static_cast<int>(std::clamp<long>(files - k_ws_max_clients - 128, 16, options.max_connections));
    http_server server(options);
    init_network();
    set_led_yellow();
    control_init();

    std::thread t_mcu_recv([] {
        int fd = fd_serial_mcu.load();
        func_recv_serial(fd);
    });
    std::thread t_lbn_recv([] {
        int fd = fd_serial_lightburn.load();
        func_recv_lbn(fd);
    });
    std::thread t_ws(thread_ws);
    std::thread t_fsm(thread_fsm);
    // Named as top -H and the benchmarks show them.
    pthread_setname_np(t_mcu_recv.native_handle(), "mcu_reader");
    pthread_setname_np(t_lbn_recv.native_handle(), "lbn_reader");
    pthread_setname_np(t_ws.native_handle(), "ws_poll");
    pthread_setname_np(t_fsm.native_handle(), "state_machine");
    t_fsm.detach();
    if (!start_monitor(thread_button_check, "button")) {
        printf("t_check_btn create failed...\n");
        fflush(stdout);
        _exit(254);
    }
    if (!start_monitor(thread_door_check, "door")) {
        printf("t_check_door create failed...\n");
        fflush(stdout);
        _exit(254);
    }

    control_change_status(MOTOR_CTRL_INIT);

    if (server.start(board_config().http_port) == 0) {
        if (g_startup_observer) g_startup_observer(server.port(), ws_listen_port());
        sigset_t stop = stop_signals();
        int sig = 0;
        while (sigwait(&stop, &sig) != 0) {
        }
        sig_handler(sig);  // ends the process
        server.stop();
    }

    t_mcu_recv.join();
    t_lbn_recv.join();
    t_ws.join();
    int fd = g_camera_fd.load();
    if (fd >= 0) close(fd);
    return 0;
}
