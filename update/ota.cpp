/*
 * Serves the update endpoints, which share the status_ota value. An upload stores its body at the
 * path chosen by upgrade_type, checks its MD5 against the one given, and sets status_ota to that
 * type. A later start acts on that value: 0 unpacks and installs the update package, while 2 and 3
 * request an MCU image transfer. A type 1 upload installs the daemon executable during the upload
 * itself, and a system image (type 4) is applied only by the image endpoint through the swupdate
 * script. The status endpoint reports status_ota as its reply code.
 */
#include "update/ota.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "api/routes.h"
#include "core/state.h"
#include "lightburn/lightburn.h"
#include "mcu/serial.h"
#include "update/install.h"
#include "update/mcu_ota.h"
#include "update/package.h"
#include "util/board.h"
#include "util/clock.h"
#include "util/fileutil.h"
#include "util/runner.h"

namespace {

// The placeholders the upload reports when it has no digest of its own.
constexpr const char* k_no_digest = "AAAAAAAAAAAAA";
// Differs from k_no_digest, so when nothing is stored the two digests stay unequal and the reply
// carries code 1 and cal_md5.
constexpr const char* k_no_expected = "BBBBBBBBBBBBBBB";

// The JSON form that ota_exec returns; ota_start turns it into text.
Json::Value envelope_value(int code, const char* result) {
    Json::Value reply(Json::objectValue);
    reply["code"] = code;
    reply["result"] = result;
    return reply;
}

// Acts only when the MCU mode is set: it calls lbn_mcu_mode_change(1) and sets status_btn to 4
// before any update step.
void leave_lightburn_mode() {
    if (lbn_mcu_mode_get()) {
        lbn_mcu_mode_change(1);
        status_btn = 4;
    }
}

// Also false when the directory cannot be opened; "." and ".." do not count as entries.
bool dir_has_entries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    closedir(d);
    return any;
}

// The command's outcome is only logged; callers carry on whatever it was.
void run_printed(const std::string& command) {
    printf("%s\n", command.c_str());
    command_result r = run_command(command);
    printf("%s: %s, status %d\n", command.c_str(), r.started ? "ran" : "not started", r.status);
}

// A package that fails its check is answered as one whose unpacking failed.
bool package_checked(const std::string& path, const char* inside) {
    std::string reason;
    if (package_members_safe(path, inside, reason)) return true;
    printf("%s refused: %s\n", path.c_str(), reason.c_str());
    printf("app.tar.gz x fail!\n");
    return false;
}

// The package: unpacked, its daemon and libraries installed, MCU 1's image
// requested when it carries one.
Json::Value apply_package(Json::Value reply) {
    const std::string package = board_path(k_ota_package);
    // Each failure before the daemon install returns the caller's reply unchanged, code 0 and
    // "ok"; only a failed install answers code 1.
    if (!file_exists(package)) {
        printf("update.tar.gz access  fail!\n");
        return reply;
    }
    // The outer package is checked with "update" before it is unpacked, the inner app package with
    // an empty string.
    if (!package_checked(package, "update")) return reply;
    run_printed("tar -zxvf " + package + " -C " + board_path("/mnt/UDISK/"));
    if (!file_exists(board_path("/mnt/UDISK/update/"))) {
        printf("app.tar.gz x fail!");
        return reply;
    }
    const std::string app = board_path("/mnt/UDISK/update/app.tar.gz");
    if (file_exists(app)) {
        if (!package_checked(app, "")) return reply;
        run_printed("tar -zxvf " + app + " -C  " + board_path("/mnt/UDISK/update"));
        const std::string bin = board_path("/mnt/UDISK/update/app/usr/bin/");
        const std::string daemon = bin + "qrlo_fornel";
        if (file_exists(daemon)) {
            // The running daemon is replaced by a rename, never rewritten in
            // place; the copy below then has nothing of it left to overwrite.
            if (!install_executable(daemon, board_path(k_daemon_path), board_path(k_daemon_backup))) {
                printf("qrlo_fornel install failed, the old one stays\n");
                return envelope_value(1, "fail");
            }
            unlink(daemon.c_str());
        }
        // Checked first because in an empty directory the shell's * stays unmatched and cp would
        // get it as a literal name.
        if (dir_has_entries(bin)) run_printed("cp " + bin + "* " + board_path("/usr/bin/"));
        sync();
        // Applied whether or not a new daemon was installed.
        chmod(board_path(k_daemon_path).c_str(), 0755);
        // The libraries are copied without the emptiness check that bin gets.
        run_printed("cp " + board_path("/mnt/UDISK/update/app/usr/lib/") + "* " + board_path("/usr/lib/"));
    }
    if (file_exists(board_path(k_mcu1_image))) {
        printf("mcu1 exist!\n");
        // Setting 2 makes ota_exec() below go to request_transfer for MCU 1, and its reply is
        // dropped; MCU 2 is requested later, from process_ota, after MCU 1's MD5 success.
        status_ota = 2;
        ota_exec();
    }
    if (file_exists(board_path(k_mcu2_image))) printf("mcu2 exist!\n");
    return reply;
}

// Requests one MCU's transfer; an image that is not there is not requested.
Json::Value request_transfer(int kind, Json::Value reply) {
    if (status_carving == 20 || status_carving == 21) printf("stilling status");
    const char* image = kind == 2 ? k_mcu1_image : k_mcu2_image;
    if (!file_exists(board_path(image))) {
        printf("%s not exist, nothing to send\n", image);
        return envelope_value(1, "fail");
    }
    int r = kind == 2 ? cmd_ota_gd303() : cmd_ota_gd515();
    // A request that failed answers with its own result as the code, and status_ota is not
    // changed.
    if (r < 1) return envelope_value(r, "fail");
    status_ota = kind;
    return reply;
}

}  // namespace

// Called by ota_start and by apply_package: status_ota 0 applies the package, and 2 or 3 requests
// that MCU's transfer.
Json::Value ota_exec() {
    Json::Value reply = envelope_value(0, "ok");
    switch (status_ota.load()) {
        case 0:
            return apply_package(reply);
        case 2:
        case 3:
            return request_transfer(status_ota, reply);
        default:  // 1: installed at upload; others: nothing to apply
            return reply;
    }
}

std::string ota_upload(protocol::HttpRequest* req) {
    std::map<std::string, std::string> params;
    const bool parsed = request_query(req, params);
    // Both stay placeholders unless the query holds upgrade_type and md5; a type with no target
    // keeps the computed placeholder, so the digests differ.
    std::string computed = k_no_digest;
    std::string expected = k_no_expected;
    auto type_it = params.find("upgrade_type");
    auto md5_it = params.find("md5");
    if (!parsed || type_it == params.end() || type_it->second.empty() || md5_it == params.end() ||
        md5_it->second.empty()) {
        printf("upgrade type is null\n");
    } else {
        const int type = atoi(type_it->second.c_str());
        printf("upgrade type:%d\n", type);
        expected = md5_it->second;
        mkdir(board_path(k_ota_update_dir).c_str(), 0777);
        // Set before the body is stored, and kept even when the digest then fails or the type has
        // no target, so /ota/start acts on it.
        status_ota = type;
        const char* target = nullptr;
        switch (type) {
            case 0: target = k_ota_package; break;
            case 1: target = k_ota_daemon_upload; break;
            case 2: target = k_mcu1_image; break;
            case 3: target = k_mcu2_image; break;
            case 4:
                printf("%s-%d\n", "ota_upload", __LINE__);
                target = k_ota_system_image;
                break;
            default: break;
        }
        if (target) {
            const std::string path = board_path(target);
            // The package is kept across a power cut; the others are used
            // at once or uploaded again.
            if (!store_body(req, path, type == 0, computed)) {
                printf("ota_upload: %s cannot be written\n", path.c_str());
                return envelope(1, "fail");
            }
            // A mismatched upload is deleted; a type 1 upload replaces the daemon only on a match,
            // and the upload is removed afterwards.
            if (computed != expected) {
                unlink(path.c_str());
            } else if (type == 1) {
                if (!install_executable(path, board_path(k_daemon_path), board_path(k_daemon_backup))) {
                    return envelope(1, "fail");
                }
                unlink(path.c_str());
            }
        }
    }
    // A mismatch is answered with code 1 and the computed digest in cal_md5, while result still
    // says "ok".
    if (computed == expected) return envelope(0, "ok");
    printf("\nmd5 gen:%s\n", computed.c_str());
    printf("md5 raw:%s\n", expected.c_str());
    Json::Value reply(Json::objectValue);
    reply["code"] = 1;
    reply["cal_md5"] = computed;
    reply["result"] = "ok";
    return json_write(reply);
}

std::string ota_start(protocol::HttpRequest*) {
    leave_lightburn_mode();
    sleep_ms(50);
    return json_write(ota_exec());
}

std::string ota_img(protocol::HttpRequest*) {
    leave_lightburn_mode();
    const std::string image = board_path(k_ota_system_image);
    if (!file_exists(image)) {
        Json::Value reply(Json::objectValue);
        reply["result"] = "no swupdate file";
        return json_write(reply);
    }
    const std::string command =
        board_path("/sbin/swupdate_cmd.sh") + " -i " + image + " -e stable,upgrade_recovery";
    command_result r = run_command(command, 799);
    if (!r.started) {
        printf("%s cannot be started\n", command.c_str());
        return envelope(1, "fail");
    }
    printf("%s\n", r.output.substr(0, r.output.find('\n')).c_str());
    // Code 4 answers any run that started; the script's exit status is not checked, and only the
    // first line of its output is logged.
    return envelope(4, "ok");
}

std::string get_ota_status(protocol::HttpRequest*) {
    printf("%s:%d\n", "get_ota_status", __LINE__);
    // The reply code is status_ota itself, for example 2 while MCU 1's transfer is the current
    // one.
    return envelope(status_ota, "ok");
}
