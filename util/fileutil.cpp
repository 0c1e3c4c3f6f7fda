/*
 * File helpers over raw POSIX calls: digests, sizes, whole-file reads and writes, and atomic
 * replacement. write_file_atomic names its temporary with temp_path_for, writes through write_all
 * and finishes with sync_parent_dir. is_temp_file_name matches that naming and has the predicate
 * type remove_files_named takes.
 */
#include "util/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/md5.h"

std::string get_file_md5(const std::string& path) {
    printf("file path:%s\n", path.c_str());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return k_md5_of_empty;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Reads 1 MiB blocks into one heap buffer and feeds each to the streaming digest; EINTR
    // retries, while end of file or an error ends the loop.
    constexpr size_t k_block = 1 << 20;
    std::unique_ptr<char[]> buf(new char[k_block]);
    md5_stream md5;
    for (;;) {
        ssize_t n = read(fd, buf.get(), k_block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        md5.update(buf.get(), static_cast<size_t>(n));
    }
    close(fd);
    return md5.final_hex();
}

uint32_t get_file_size(const std::string& path) {
    printf("%s:%d\n", "get_file_size", __LINE__);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_size);
}

int dir_detect(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        mkdir(path.c_str(), 0755);
    } else {
        closedir(dir);
    }
    return 1;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin without progress.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    struct stat st;
    // The fstat size only reserves room; reading goes on until end of file, so a file that grows
    // is still read whole.
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

std::string temp_path_for(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    // The process id plus a per-process counter keep names apart between processes and between
    // threads of one process.
    return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

bool is_temp_file_name(const std::string& name) {
    // ... ".tmp." digits "." digits, at the end of the name.
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return false;
    auto digits = [&](size_t from, size_t to) {
        if (from >= to) return false;
        for (size_t i = from; i < to; ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
        }
        return true;
    };
    if (!digits(dot + 1, name.size())) return false;
    // For "a.json.tmp.123.4": dot sits before "4", pid_dot before "123", and the four characters
    // before pid_dot must be ".tmp".
    size_t pid_dot = name.find_last_of('.', dot - 1);
    if (pid_dot == std::string::npos || !digits(pid_dot + 1, dot)) return false;
    return pid_dot >= 4 && name.compare(pid_dot - 4, 4, ".tmp") == 0;
}

int remove_files_named(const std::string& dir, bool (*pred)(const std::string& name)) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || !pred(name)) continue;
        std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
        struct stat st;
        // lstat, not stat: a symbolic link is not a regular file here, so neither it nor its
        // target is removed.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

void sync_parent_dir(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "cfg.json" syncs ".", "/cfg.json" syncs "/", "/a/b.json" syncs "/a".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode, bool durable) {
    std::string tmp = temp_path_for(path);
    // The temporary sits beside the target, so the rename stays within one file system and
    // replaces it in one step.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write_all(fd, data.data(), data.size());
    // fsync comes before close and rename, so the data is on disk before the new name can point at
    // it.
    if (ok && durable && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    // Any failure removes the temporary and leaves the old file as it was.
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The directory sync makes the rename itself survive a power cut.
    if (durable) sync_parent_dir(path);
    return true;
}
