// md5_bench: get_file_md5 over a 512 MiB file against md5sum over the same
// file in the same run, both from a warm page cache.
// Last line: md5_bench ratio=R (our throughput / md5sum's).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sim/sim_driver.h"
#include "util/fileutil.h"
#include "util/runner.h"

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 512;
    scratch_dir dir("qrlo_md5_bench");
    const std::string path = dir.path() + "/data.bin";

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block((1 << 20) / 8);
    for (size_t i = 0; i < mib; ++i) {
        for (auto& w : block) w = rng();
        if (write(fd, block.data(), 1 << 20) != (1 << 20)) {
            perror("write");
            return 1;
        }
    }
    close(fd);
    const double bytes = static_cast<double>(mib) * 1048576.0;

    auto time_it = [](auto&& fn) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Warm the cache, then take the best of three runs of each.
    get_file_md5(path);
    double ours = 1e9, theirs = 1e9;
    std::string ours_digest, theirs_digest;
    for (int i = 0; i < 3; ++i) {
        ours = std::min(ours, time_it([&] { ours_digest = get_file_md5(path); }));
        theirs = std::min(theirs, time_it([&] {
                              theirs_digest = run_argv({"md5sum", path}, 32).output;
                          }));
    }
    for (auto& c : theirs_digest) c = static_cast<char>(toupper(c));
    printf("file: %zu MiB\n", mib);
    printf("get_file_md5: %.3f s, %.1f MiB/s, %s\n", ours, bytes / ours / 1048576.0,
           ours_digest.c_str());
    printf("md5sum:       %.3f s, %.1f MiB/s, %s\n", theirs, bytes / theirs / 1048576.0,
           theirs_digest.c_str());
    if (ours_digest != theirs_digest) {
        printf("digests differ!\n");
        return 1;
    }
    printf("md5_bench ratio=%.3f\n", theirs / ours);
    return 0;
}
