// MD5 and the shared file helpers.
#include <dirent.h>
#include <sys/stat.h>

#include "tests/unit/test_env.h"
#include "util/md5.h"

namespace {
// Byte i is (i * mul + add) mod 256. For example, mul 7 and add 3 give 3, 10, 17 and so on, which
// yields repeatable content with no runs of equal bytes.
std::string bytes_of(size_t n, unsigned mul, unsigned add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul + add) % 256);
    return s;
}
}  // namespace

TEST(Md5, Rfc1321Vectors) {
    struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        // Each vector is checked twice: once on the in-memory bytes and once after a round trip
        // through a file.
        EXPECT_EQ(md5_hex(c.input, strlen(c.input)), c.digest) << c.input;
        std::string path = dir.path() + "/v";
        ASSERT_TRUE(write_file_atomic(path, c.input));
        EXPECT_EQ(get_file_md5(path), c.digest) << c.input;
    }
}

TEST(Md5, FilesOfEveryShape) {
    scratch_dir dir;
    const std::string p = dir.path();
    ASSERT_TRUE(write_file_atomic(p + "/empty", ""));
    EXPECT_EQ(get_file_md5(p + "/empty"), "D41D8CD98F00B204E9800998ECF8427E");
    // A file that cannot be opened gives the digest of empty input.
    EXPECT_EQ(get_file_md5(p + "/missing"), "D41D8CD98F00B204E9800998ECF8427E");

    // 1025 bytes is 16 full 64-byte MD5 blocks plus 1 byte, so the padding path is exercised.
    ASSERT_TRUE(write_file_atomic(p + "/odd", bytes_of(1025, 7, 3)));
    EXPECT_EQ(get_file_md5(p + "/odd"), "EE57403EB3428E1A0BE41FAD4A70B174");
    // Larger than one read block, with a partial last block.
    ASSERT_TRUE(write_file_atomic(p + "/big", bytes_of(3 * 1024 * 1024 + 17, 13, 1)));
    EXPECT_EQ(get_file_md5(p + "/big"), "9EC44F0CB54875CF91764285039A1CEE");

    // Streaming in pieces gives the same digest as one call.
    std::string data = bytes_of(1025, 7, 3);
    md5_stream s;
    // The pieces of 1, 600 and 424 bytes add up to 1025, and the split points fall inside blocks,
    // so the buffering across calls is tested.
    s.update(data.data(), 1);
    s.update(data.data() + 1, 600);
    s.update(data.data() + 601, 424);
    EXPECT_EQ(s.final_hex(), "EE57403EB3428E1A0BE41FAD4A70B174");
}

TEST(FileHelpers, SizeAndDirDetect) {
    scratch_dir dir;
    const std::string p = dir.path();
    ASSERT_TRUE(write_file_atomic(p + "/f", bytes_of(1025, 1, 0)));
    EXPECT_EQ(get_file_size(p + "/f"), 1025u);
    EXPECT_EQ(get_file_size(p + "/missing"), 0u);

    // With the umask cleared, the mode on disk is exactly the one dir_detect requests; the test
    // expects 0755.
    mode_t old = umask(0);
    EXPECT_EQ(dir_detect(p + "/tmp/"), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((p + "/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // An existing directory is left as it is, contents included.
    ASSERT_TRUE(write_file_atomic(p + "/tmp/chunk", "x"));
    EXPECT_EQ(dir_detect(p + "/tmp/"), 1);
    EXPECT_TRUE(file_exists(p + "/tmp/chunk"));
    // One level only, and still 1.
    EXPECT_EQ(dir_detect(p + "/a/b/"), 1);
    EXPECT_FALSE(file_exists(p + "/a"));
}

TEST(FileHelpers, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    scratch_dir dir;
    const std::string f = dir.path() + "/version.json";
    // The long first write followed by the short second one shows that no tail of the old 5000
    // bytes survives the replacement.
    ASSERT_TRUE(write_file_atomic(f, std::string(5000, 'L')));
    ASSERT_TRUE(write_file_atomic(f, "short"));
    std::string s;
    ASSERT_TRUE(read_whole_file(f, s));
    EXPECT_EQ(s, "short");
    DIR* d = opendir(dir.path().c_str());
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    // Exactly one entry means no temporary file is left beside the target.
    EXPECT_EQ(entries, 1);
    // A directory that does not exist: refused, nothing created.
    EXPECT_FALSE(write_file_atomic(dir.path() + "/no/such/file", "x"));
}
