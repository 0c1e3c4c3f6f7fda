#include "api/job_endpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/formdata.h"
#include "api/routes.h"
#include "board/button.h"
#include "board/led.h"
#include "core/fsm.h"
#include "core/progress.h"
#include "core/state.h"
#include "lightburn/lightburn.h"
#include "mcu/serial.h"
#include "mcu/stream.h"
#include "status/ws_server.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"

std::atomic<int> pkg_count{0};
std::atomic<int> pkg_count_total{1};
std::mutex g_mtx;
std::atomic<float> tmp_dis_ave{0.0f};

namespace {

// A scan collects at most this many points: 5 s of 50 us pauses.
constexpr int64_t k_max_scan_points = 100000;

void print_status_line() {
    printf("status_btn:%d,status_carving:%d,flag_carving:%d\n", status_btn.load(),
           status_carving.load(), flag_carving.load() ? 1 : 0);
}

// A decimal integer as the chunk fields carry it: leading blanks and a sign
// allowed, trailing characters ignored. False when the text does not begin
// with a number or the number does not fit an int.
bool read_int(const std::string& text, int& out) {
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

long chunk_number(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto at = name.find("tmp_gcode_");
    if (at == std::string::npos) return 0;
    return strtol(name.c_str() + at + 10, nullptr, 10);
}

bool append_file(const std::string& from, int to_fd) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buf[256 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(to_fd, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    return ok;
}

bool write_chunk(const std::string& path, const char* data, uint32_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data, len);
    ok &= close(fd) == 0;
    sync();
    return ok;
}

}  // namespace

bool chunk_path_less(const std::string& a, const std::string& b) {
    return chunk_number(a) < chunk_number(b);
}

int merge_splite(const std::string& dir, const std::string& md5) {
    printf("#####################################%s:%d########################################\n",
           __func__, __LINE__);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        // The daemon goes on; the request is answered with a failure.
        perror("open dir error");
        return -3;
    }
    std::vector<std::string> paths;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(path);
    }
    if (paths.empty()) {
        closedir(d);
        return -1;
    }
    closedir(d);
    std::stable_sort(paths.begin(), paths.end(), chunk_path_less);
    umask(0);

    // The chunks are joined into a file beside the job file, which replaces
    // it only when every chunk was read and written whole; otherwise the
    // chunk files stay for another try and no partial job file is left.
    const std::string job = board_path(k_job_file);
    const std::string joined = temp_path_for(job);
    int out = -1;
    bool ok = true;
    std::vector<std::string> used;
    for (const auto& path : paths) {
        if (path.find("tmp_gcode") == std::string::npos) continue;
        if (out < 0) out = open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || !append_file(path, out)) {
            ok = false;
            break;
        }
        used.push_back(path);
    }
    if (out >= 0 && close(out) != 0) ok = false;
    if (ok) {
        job_file_stored();
        if (out >= 0) {
            ok = rename(joined.c_str(), job.c_str()) == 0;
        } else {
            remove(job.c_str());
        }
    }
    if (!ok) {
        perror("merge: cannot write the job file");
        unlink(joined.c_str());
        return -4;
    }
    for (const auto& path : used) remove(path.c_str());

    std::string digest = get_file_md5(job);
    if (digest == md5) {
        set_led_white_on();
        control_change_status(MOTOR_CTRL_READY);
        return 0;
    }
    printf("merge md5 %s different from raw md5 %s\n", digest.c_str(), md5.c_str());
    return -2;
}

bool job_running() {
    switch (get_cur_status()) {
        case MOTOR_CTRL_WORKING:
        case MOTOR_CTRL_PAUSING:
        case MOTOR_CTRL_PAUSED:
        case MOTOR_CTRL_RESUMING:
        case MOTOR_CTRL_STOPPING:
            return true;
        default:
            return false;
    }
}

static void pkg_count_take(int n) {
    int v = pkg_count.load();
    while (!pkg_count.compare_exchange_weak(v, std::max(0, v - n))) {
    }
}

std::string recv_gcode(protocol::HttpRequest* req) {
    const std::string job = board_path(k_job_file);
    Json::Value reply(Json::objectValue);
    reply["result"] = "ok";
    // From the busy test to the verdict one upload at a time, whole or
    // merged: a client told 0 gets its own job, and Ready never comes
    // without its file.
    std::lock_guard<std::mutex> lk(g_mtx);
    if (file_exists(job) || status_carving != 3 || job_running()) {
        reply["code"] = 2;
    } else {
        printf("body_len:%u\n", static_cast<unsigned>(req->body_size()));
        std::string md5;
        if (req->body_size() == 0) {
            reply["code"] = 1;
        } else {
            // A new job file: the MCU's end of an earlier job must not take it.
            job_file_stored();
            if (!store_body(req, job, false, md5)) {
                reply["code"] = 3;
            } else {
                reply["cal_md5"] = md5;
                if (md5 == expected_digest(req->target())) {
                    reply["code"] = 0;
                    set_led_white_on();
                    control_change_status(MOTOR_CTRL_READY);
                } else {
                    reply["code"] = 1;
                    remove(job.c_str());
                }
            }
        }
    }
    std::string out = json_write(reply);
    print_status_line();
    return out;
}

std::string recv_gcode_split(protocol::HttpRequest* req) {
    printf("recv data from web:%s-%d\n", __func__, __LINE__);
    protocol::HttpFormdataParser parser;
    const bool parsed = parser.parse(req);
    if (!parsed) printf("%s:%d\n", __func__, __LINE__);

    // The numeric fields are read before anything is changed: a request
    // whose chunk number or total cannot be read changes nothing.
    protocol::HttpFormdataCursor cursor(&parser);
    std::string name, value;
    while (parsed && cursor.next(name)) {
        int n;
        if ((name.find("chunkNumber") != std::string::npos ||
             name.find("totalNumber") != std::string::npos) &&
            cursor.get_string(name, value) && !read_int(value, n)) {
            printf("%s:%d unreadable %s\n", __func__, __LINE__, name.c_str());
            return envelope(1, "fail");
        }
    }

    int chunk = -1;
    int counted = 0;
    std::string md5;
    cursor.reset_index();
    while (parsed && cursor.next(name)) {
        if (cursor.get_string(name, value)) {
            int n = 0;
            if (name.find("chunkNumber") != std::string::npos) {
                read_int(value, chunk);
                ++pkg_count;
                ++counted;
            }
            if (name.find("totalNumber") != std::string::npos && read_int(value, n)) {
                pkg_count_total = n;
            }
            if (name.find("chunkSize") != std::string::npos) read_int(value, n);
            if (name.find("md5") != std::string::npos) md5 = value;
        }
        std::string filename;
        if (cursor.is_file(name, filename)) {
            const char* content;
            uint32_t len;
            if (cursor.get_content(name, content, len)) {
                char path[512];
                snprintf(path, sizeof path, "%stmp_gcode_%02d", board_path(k_chunk_dir_path).c_str(), chunk);
                if (!write_chunk(path, content, len)) {
                    // Not stored, so not counted: the client sends it again.
                    pkg_count_take(counted);
                    printf("%s:%d cannot store %s\n", __func__, __LINE__, path);
                    return envelope(1, "fail");
                }
                printf("received file %s with %zu bytes\n", path, static_cast<size_t>(len));
            } else {
                printf("%s[%d]\n", __func__, __LINE__);
            }
        }
    }

    int code = 0;
    int count = pkg_count.load();
    if (count == pkg_count_total.load()) {
        sleep_s(5);
        std::lock_guard<std::mutex> lk(g_mtx);
        if (job_running()) {
            // The merge would replace the file of the running job: busy, as
            // the whole upload is. The chunks stay, and this request is not
            // counted, so sending it again once the job is over completes
            // the upload.
            pkg_count_take(counted);
            printf("%s:%d busy: a job is running\n", __func__, __LINE__);
            code = 2;
        } else {
            mkdir(board_path(k_chunk_dir_path).c_str(), 0755);
            code = merge_splite(board_path(k_chunk_dir_path), md5);
            if (code != -4) {
                pkg_count = 0;
                pkg_count_total = 0;
            } else {
                pkg_count_take(counted);
            }
        }
        printf("%s:%d\n", __func__, __LINE__);
    }
    std::string out = envelope(code, code == -3 || code == -4 ? "fail" : "ok");
    print_status_line();
    return out;
}

std::string exec_laser(protocol::HttpRequest*) {
    printf("filepath:%s\n", k_job_file);
    flag_carving = true;
    status_btn = 2;
    printf("%s:%d-status_btn:%d\n", __func__, __LINE__, 2);
    report_status(0, status_btn);
    printf("gcode file path:%s\n", k_job_file);
    return envelope(0, "ok");
}

int serial_work_control(int id) {
    switch (id) {
        case UI_ACTION_PAUSE:
            ctrl_change_to_Pause();
            status_btn = 0;
            printf("%s:%d-status_carving:%d,status_btn:%d\n", __func__, __LINE__,
                   status_carving.load(), 0);
            return 0;
        case UI_ACTION_STOP:
            ctrl_change_to_stop();
            status_carving = 3;
            flag_carving = false;
            status_btn = 3;
            remove(board_path(k_job_file).c_str());
            return 0;
        case UI_ACTION_RESUME:
            ctrl_change_to_Resume();
            status_btn = 2;
            return 0;
        case UI_ACTION_HOME: {
            set_led_white_on();
            status_carving = 3;
            flag_carving = false;
            status_btn = 4;
            printf("%s:%d-status_btn:%d\n", __func__, __LINE__, 4);
            sleep_ms(50);
            static const uint8_t home[] = {'$', 'H', '\r', 'M', '6', '\r'};
            int r = comm_serial_entrance(home, sizeof home);
            sleep_ms(50);
            return r;
        }
        default:
            printf("undefined cmd id\n\n");
            return 0;
    }
}

std::string switch_cmd(protocol::HttpRequest* req) {
    std::map<std::string, std::string> params;
    if (!request_query(req, params)) return envelope(1, "fail");
    int r = serial_work_control(atoi(params["action"].c_str()));
    return envelope(std::min(r, 0), r < 0 ? "fail" : "ok");
}

std::string get_process_status(protocol::HttpRequest*) {
    if (lbn_mcu_mode_get()) {
        status_btn = 5;
        printf("%s:%d-%d\n", __func__, __LINE__, 5);
    }
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["result"] = "ok";
    reply["status"] = status_btn.load();
    return json_write(reply);
}

std::string get_door_status(protocol::HttpRequest*) {
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["result"] = "ok";
    reply["status"] = check_door_status();
    return json_write(reply);
}

namespace {
// Leaves the carving state and switches the laser scan mode of the MCU.
void laser_scan_switch(const char* func, char on) {
    flag_carving = false;
    printf("%s:%d-status_btn:%d\n", func, __LINE__, status_btn.load());
    sleep_ms(50);
    const uint8_t cmd[] = {'M', '1', '5', '0', 'S', static_cast<uint8_t>(on), '\r'};
    comm_serial_entrance(cmd, sizeof cmd);
}
}  // namespace

int laser_scan_start() {
    laser_scan_switch(__func__, '1');
    return 0;
}

int laser_scan_stop() {
    laser_scan_switch(__func__, '0');
    return 0;
}

int move_to_target_position(int, int) { return 0; }

std::string laser_scan_3d(protocol::HttpRequest* req) {
    printf("%s:%d\n", __func__, __LINE__);
    Json::Value root;
    int x0, y0, x_end, y_end, step;
    if (!read_json_body(req, root) || !json_int(root, "x", x0) || !json_int(root, "y", y0) ||
        !json_int(root, "w", x_end) || !json_int(root, "h", y_end) || !json_int(root, "s", step)) {
        printf("%s:%d\n", __func__, __LINE__);
        return "";
    }
    // A step that is not positive never ends the outer loop once it runs,
    // and a grid beyond the bound would hold the worker and the memory too
    // long. A grid whose end lies before its start has no point: the loops
    // run zero times and the MCU is told nothing.
    const bool has_columns = x_end > x0;
    if (has_columns && step <= 0) {
        printf("%s:%d refused: step %d\n", __func__, __LINE__, step);
        return envelope(1, "fail");
    }
    int64_t columns = has_columns ? (static_cast<int64_t>(x_end) - x0 + step - 1) / step : 0;
    int64_t rows = y_end > y0 ? static_cast<int64_t>(y_end) - y0 : 0;
    if (columns * rows > k_max_scan_points) {
        printf("%s:%d refused: %lld points\n", __func__, __LINE__, static_cast<long long>(columns * rows));
        return envelope(1, "fail");
    }
    printf("%s:%d\n", __func__, __LINE__);
    if (columns * rows == 0) return "help";
    laser_scan_start();
    std::vector<st_point_3d> points;
    points.reserve(static_cast<size_t>(columns * rows));
    for (int64_t x = x0; x < x_end; x += step) {
        for (int64_t y = y0; y < y_end; ++y) {
            move_to_target_position(static_cast<int>(x), static_cast<int>(y));
            sleep_us(50);
            points.push_back({static_cast<float>(x), static_cast<float>(y), tmp_dis_ave.load()});
        }
    }
    laser_scan_stop();
    for (const auto& p : points) printf("x:%f,y:%f,z:%f\n", p.x, p.y, p.z);
    printf("%s:%d\n", __func__, __LINE__);
    return "help";
}

std::string get_process_progress(protocol::HttpRequest*) {
    const job_progress p = progress_snapshot();
    // Whole seconds: what a person reads, and exact on the wire.
    auto seconds = [](double s) { return s < 0 ? -1 : static_cast<Json::Int64>(std::llround(s)); };
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["result"] = "ok";
    reply["packets_sent"] = p.packets_sent;
    reply["packets_total"] = p.packets_total;
    reply["bytes_sent"] = static_cast<Json::UInt64>(p.bytes_sent);
    reply["bytes_total"] = static_cast<Json::UInt64>(p.bytes_total);
    reply["elapsed_s"] = seconds(p.elapsed_s);
    reply["eta_s"] = seconds(p.eta_s);
    reply["mode"] = p.mode;
    return json_write(reply);
}
