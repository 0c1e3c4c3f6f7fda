#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/fileutil.h"

namespace {

std::atomic<install_step_check> g_step_check{nullptr};

bool step(const char* name) {
    install_step_check check = g_step_check.load();
    if (check && !check(name)) {
        errno = EIO;
        return false;
    }
    return true;
}

// Copies `from` into the new file `to` (which must not exist) and flushes
// it to disk; the partial copy is removed on failure.
bool copy_durably(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = step("copy");
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = write_all(out, buf, static_cast<size_t>(n));
    }
    ok = ok && fchmod(out, 0755) == 0 && step("sync") && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    close(in);
    if (!ok) unlink(to.c_str());
    return ok;
}

}  // namespace

void set_install_step_check(install_step_check check) { g_step_check = check; }

bool install_executable(const std::string& src, const std::string& target, const std::string& backup) {
    const std::string fresh = temp_path_for(target);
    if (!copy_durably(src, fresh)) {
        printf("install %s: copy to %s failed: %s\n", target.c_str(), fresh.c_str(), strerror(errno));
        return false;
    }
    // The backup is a second name of the running executable (a copy where
    // the file system has no hard links); the target keeps its name.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
        const std::string old = temp_path_for(backup);
        bool ok = step("backup") &&
                  (link(target.c_str(), old.c_str()) == 0 || copy_durably(target, old)) &&
                  rename(old.c_str(), backup.c_str()) == 0;
        if (!ok) {
            printf("install %s: keeping %s failed: %s\n", target.c_str(), backup.c_str(), strerror(errno));
            unlink(old.c_str());
            unlink(fresh.c_str());
            return false;
        }
    }
    if (!step("rename") || rename(fresh.c_str(), target.c_str()) != 0) {
        printf("install %s: rename failed: %s\n", target.c_str(), strerror(errno));
        unlink(fresh.c_str());
        return false;
    }
    sync_parent_dir(target);
    return true;
}
