// The command-line client against the simulated device: what it prints, and
// its exit status on success and on every kind of failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "sim/sim_http_client.h"
#include "tests/integration/it_util.h"

// Passed to posix_spawn so the client starts with the same environment as the test process.
extern char** environ;

using namespace std::chrono_literals;

namespace {

// Holds the outcome of one client run: its exit status and everything it wrote to standard output
// and standard error.
struct cli_result {
    int status = -1;  // exit status, -1 when it did not end by itself
    std::string out, err;
};

// Runs qrlo with the arguments and standard input; `during` is called
// repeatedly while it runs (it may act on the device) until it ends.
cli_result run_qrlo(const std::vector<std::string>& args, const std::string& input = {},
                    const std::function<void()>& during = {}) {
    // The status stays at -1 when a pipe cannot be made or the spawn fails, so callers see such a
    // run as one that did not end by itself.
    cli_result r;
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; only the three ends copied onto 0,
    // 1 and 2 survive the exec, because a dup2 target does not keep the close-on-exec flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {QRLO_CLI_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, QRLO_CLI_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its copies of the child's write ends; otherwise read would never
    // return 0 after the client exits, and the loop would run until the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        // All of the input is written in one call before any output is read. Closing the write end
        // afterwards gives the client end-of-file on its standard input.
        ssize_t w = write(in[1], input.data(), input.size());
        (void)w;
    }
    close(in[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    // Two minutes bound the whole run. A client still holding its pipes open after that is killed
    // below and reported with status -1.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        // poll waits 100 ms. `during` runs only when that wait passes with no output, so it acts
        // roughly every 100 ms while the client is silent.
        if (poll(fds, 2, 100) == 0 && during) during();
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so that a closed pipe with no data pending is still read once,
            // returns 0 and gets closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // End-of-file and read errors are treated alike: the stream counts as finished and is
            // taken out of the poll set by setting its fd to -1.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    // When the deadline passed with a stream still open, the client is killed so that waitpid
    // cannot block forever.
    if (open_fds > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit with both streams drained yields a real code. For example, exit(2) gives
    // 2, while a kill or a signal gives -1.
    r.status = open_fds == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture on a settled simulated device; every run through qrlo() targets that simulator's HTTP
// and WebSocket ports.
class Cli : public settled_device {
protected:
    cli_result qrlo(std::vector<std::string> args, const std::string& input = {},
                    const std::function<void()>& during = {}) {
        // The port options are placed before the caller's arguments. To test a wrong port, a case
        // must call run_qrlo directly.
        std::vector<std::string> all = {"--port", std::to_string(sim().http_port()), "--ws-port",
                                        std::to_string(sim().ws_port())};
        all.insert(all.end(), args.begin(), args.end());
        return run_qrlo(all, input, during);
    }
    // Writes the file under the simulator root's sim directory, so the client reads the same bytes
    // that board_file("/sim/...") would show.
    std::string file_with(const std::string& name, const std::string& content) {
        const std::string path = sim().root() + "/sim/" + name;
        EXPECT_TRUE(write_file_atomic(path, content));
        return path;
    }
};

}  // namespace

TEST_F(Cli, InfoAndStatus) {
    cli_result r = qrlo({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "SIM0000000001")) << r.out;
    EXPECT_TRUE(has(r.out, "app_version")) << r.out;

    r = qrlo({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "mode      idle")) << r.out;
    EXPECT_TRUE(has(r.out, "job       idle")) << r.out;
    EXPECT_TRUE(has(r.out, "lid       closed")) << r.out;
    EXPECT_TRUE(has(r.out, "error     none")) << r.out;
}

TEST_F(Cli, UploadsAndJobControl) {
    // Whole: stored, the device ready; the same again is refused as busy.
    const std::string job = gcode_of_size(200000, 5);
    const std::string path = file_with("job.gcode", job);
    cli_result r = qrlo({"upload", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(board_file("/overlay/work/recv.gcode"), job);
    EXPECT_TRUE(has(r.out, "\"code\":0")) << r.out;
    r = qrlo({"upload", path});
    // A refused upload exits with 1 while the device's JSON reply, with code 2, is still printed
    // on standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "\"code\":2")) << r.out;
    EXPECT_TRUE(has(r.err, "upload refused")) << r.err;

    // Start, then the button; pause, resume, stop.
    sim().command("mcu delay 1000");
    r = qrlo({"start"});
    EXPECT_EQ(r.status, 0) << r.err;
    sim().command("press 200");
    ASSERT_TRUE(wait_packet(sim(), 5));
    EXPECT_EQ(qrlo({"pause"}).status, 0);
    ASSERT_TRUE(sim().wait_state("mode=6"));
    r = qrlo({"status"});
    EXPECT_TRUE(has(r.out, "mode      paused")) << r.out;
    EXPECT_TRUE(has(r.out, "progress  ")) << r.out;
    EXPECT_EQ(qrlo({"resume"}).status, 0);
    ASSERT_TRUE(sim().wait_state("mode=3"));
    EXPECT_EQ(qrlo({"stop"}).status, 0);
    ASSERT_TRUE(sim().wait_state("mode=0"));
    sim().command("mcu delay 0");

    // Chunked: three chunks, the digest of the whole in the last one.
    const std::string big = gcode_of_size(2500000, 6);
    r = qrlo({"upload", file_with("big.gcode", big), "--chunked"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(board_file("/overlay/work/recv.gcode"), big);
    // Not a terminal: plain progress lines.
    EXPECT_TRUE(has(r.err, "upload 100%")) << r.err;

    EXPECT_EQ(qrlo({"home"}).status, 0);
}

TEST_F(Cli, PhotosAndWifi) {
    sim().command("camera size 640 480");
    sim().command("camera dot 100 50");
    const std::string out = sim().root() + "/sim/photo.jpg";
    cli_result r = qrlo({"photo", out, "--dot"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A JPEG file begins with the bytes FF D8, so this checks that an image and not an error text
    // was saved.
    EXPECT_EQ(board_file("/sim/photo.jpg").substr(0, 2), "\xFF\xD8");
    // The centre of the dot's blob, to a pixel.
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_NE(r.out.find("laser dot at "), std::string::npos) << r.out;
    // Parsing starts at the matched phrase, so any text printed before it does not matter.
    sscanf(r.out.c_str() + r.out.find("laser dot at "), "laser dot at %d, %d of %dx%d", &x, &y, &w, &h);
    EXPECT_NEAR(x, 100, 1);
    EXPECT_NEAR(y, 50, 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // With the camera off the photo command must fail with status 1. The camera is switched back
    // on for the rest of the case.
    sim().command("camera off");
    r = qrlo({"photo", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "photo: ")) << r.err;
    sim().command("camera on");

    const std::string scan = file_with("scan.txt",
                                       "bssid / frequency / signal level / flags / ssid\n"
                                       "00:11:22:33:44:55\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tqrlo-lab\n");
    ASSERT_EQ(sim().command("wifi scan " + scan), "sim: ok wifi scan");
    r = qrlo({"wifi", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "qrlo-lab")) << r.out;
    // The password is given on standard input, the way the client reads it here.
    r = qrlo({"wifi", "join", "qrlo-lab"}, "secret-pass\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(board_file("/etc/wifi/wpa_supplicant.conf"), "ssid=\"qrlo-lab\"")) << r.out;
    // The password is not on the command line, and not printed.
    EXPECT_FALSE(has(r.out + r.err, "secret-pass"));
}

TEST_F(Cli, FirmwareUpdates) {
    std::string image(3000, '\0');
    // Each byte is i*7 wrapped to a char. For example, i=37 gives 259, stored as 3. The image
    // therefore contains zero and high bytes, which a text-only path would damage.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    const std::string path = file_with("mcu1.bin", image);
    cli_result r = qrlo({"update", path, "--type", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "update: success")) << r.out;
    EXPECT_TRUE(board_file("/sim/mcu1.bin") == image);  // byte for byte

    // The simulator is told to reject the next update, which the client must report as failure1
    // with status 1.
    sim().command("ota reject 1");
    r = qrlo({"update", path, "--type", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "update: failure1")) << r.out;
    EXPECT_TRUE(has(r.err, "rejected")) << r.err;
}

TEST_F(Cli, WatchAndFailures) {
    // The watcher prints the lid's message; the lid is moved until it has.
    bool open = false;
    // --count 1 makes the watcher exit after one message. The callback toggles the lid during each
    // quiet 100 ms poll until the client ends.
    cli_result r = qrlo({"status", "--watch", "--count", "1"}, {}, [&] {
        open = !open;
        sim().command(open ? "lid open" : "lid close");
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "lid: ")) << r.out;

    // Called without the fixture's ports, so port 1 is the only one given. The client is expected
    // to report a connection failure with status 1.
    r = run_qrlo({"--port", "1", "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "qrlo: ")) << r.err;
    r = qrlo({"frobnicate"});
    // An unknown command is a usage error: status 2 and the usage text, unlike the status 1 of a
    // failed operation.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "usage: qrlo")) << r.err;
    r = qrlo({"upload", sim().root() + "/sim/missing.gcode"});
    EXPECT_EQ(r.status, 1);
    // An update without --type fails before doing anything, and the message names the missing
    // option.
    r = qrlo({"update", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "--type")) << r.err;
}
