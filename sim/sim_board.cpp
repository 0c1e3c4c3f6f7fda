/*
 * Builds the scratch board tree: directories are created with their parents, seed files are
 * written only where none exists yet, and the default configuration and web files are copied from
 * the source directories QRLO_DEFAULTS_SOURCE and QRLO_WEB_SOURCE.
 */
#include "sim/sim_board.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fileutil.h"

bool sim_mkdirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each prefix ending before a "/" is created in turn, then the whole path; starting the
        // search at pos + 1 skips a leading "/", so "/a/b" creates "/a" then "/a/b".
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        // An existing entry is not an error here; the final stat decides, so a plain file at path
        // gives false, and an empty path too.
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sim_seed_file(const std::string& path, const std::string& content) {
    // An existing file is kept as it is, whatever its content.
    if (file_exists(path)) return true;
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && !sim_mkdirs(path.substr(0, slash))) return false;
    return write_file_atomic(path, content);
}

bool sim_build_board(const std::string& root) {
    for (const char* dir : {"/dev", "/etc/qrlo", "/etc/wifi", "/overlay/work", "/mnt/UDISK",
                            "/usr/bin", "/usr/lib", "/sbin", "/sim"}) {
        if (!sim_mkdirs(root + dir)) return false;
    }
    // ok collects every failure, yet every file is still attempted.
    bool ok = true;
    // The board's default files, as its package installs them.
    for (const char* name : {"version.json", "inverse_distance.json"}) {
        std::string content;
        ok &= read_whole_file(std::string(QRLO_DEFAULTS_SOURCE) + "/" + name, content) &&
              sim_seed_file(root + "/etc/qrlo/" + name, content);
    }
    ok &= sim_seed_file(root + "/etc/qrlo/sn.json", "{\n\t\"factory_sn\" : \"SIM0000000001\"\n}");
    // The installed daemon, as an update finds it (the simulator itself
    // runs from the build tree).
    ok &= sim_seed_file(root + "/usr/bin/qrlo_fornel", "#!/bin/sh\n# qrlo_fornel as installed\n");
    ok &= sim_seed_file(root + "/etc/openwrt_release",
                        "BUILD_TIME='Wed Jan 10 10:00:00 2024'\nDISTRIB_ID='OpenWrt'\n");
    return ok;
}

bool sim_install_web(const std::string& root) {
    const std::string www = root + "/overlay/work/www";
    if (!sim_mkdirs(www)) return false;
    DIR* d = opendir(QRLO_WEB_SOURCE);
    if (!d) return false;
    bool ok = true;
    while (dirent* e = readdir(d)) {
        // Skips ".", ".." and any hidden file.
        if (e->d_name[0] == '.') continue;
        std::string content;
        const std::string from = std::string(QRLO_WEB_SOURCE) + "/" + e->d_name;
        ok &= read_whole_file(from, content) && write_file_atomic(www + "/" + e->d_name, content, 0644, false);
    }
    closedir(d);
    return ok;
}
