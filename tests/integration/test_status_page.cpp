// The status page in a real browser (headless Chromium): it loads without a
// console error, shows a photo with the located laser dot, a job is uploaded
// and started from it and its progress bar moves, the lid opened on the
// device shows at once; a screenshot taken
// during the job is left in the build directory (status_page.png).
#include <gtest/gtest.h>

#include <fstream>

#include "sim/sim_http_client.h"
#include "tests/integration/devtools.h"
#include "tests/integration/it_util.h"

using namespace std::chrono_literals;

namespace {

class StatusPage : public settled_device {
protected:
    std::string text_of(const std::string& id) {
        return browser_.evaluate("document.getElementById('" + id + "').textContent").asString();
    }
    double bar_percent() {
        return browser_.evaluate("parseFloat(document.getElementById('job-bar').style.width) || 0").asDouble();
    }
    devtools_browser browser_;
};

}  // namespace

TEST_F(StatusPage, AJobFromThePage) {
    ASSERT_TRUE(browser_.start()) << browser_.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(sim().ws_port()) +
                            "/?api=" + std::to_string(sim().http_port());
    ASSERT_TRUE(browser_.navigate(url)) << browser_.error();
    // Live: the status channel is open and the state has been read.
    ASSERT_TRUE(browser_.wait_true("document.getElementById('link').textContent === 'live'", 20s));
    ASSERT_TRUE(browser_.wait_true("document.getElementById('lid').textContent === 'closed'", 20s));
    ASSERT_TRUE(browser_.wait_true("document.getElementById('mode').textContent === 'idle'", 20s));
    EXPECT_TRUE(browser_.wait_true("document.getElementById('identity').textContent.includes('SIM0000000001')", 20s));

    // A photo with the laser dot located on it.
    sim().command("camera size 1280 960");
    sim().command("camera dot 400 300");
    browser_.evaluate("document.getElementById('btn-dot').click()");
    ASSERT_TRUE(browser_.wait_true("document.getElementById('photo-text').textContent.includes('laser dot at')", 20s))
        << text_of("photo-text");
    EXPECT_TRUE(browser_.evaluate("/laser dot at (399|400|401), (299|300|301)$/.test("
                                  "document.getElementById('photo-text').textContent)")
                    .asBool())
        << text_of("photo-text");

    // Upload from the page: its MD5 is computed in the browser.
    const std::string job = gcode_of_size(300 * 512 - 7, 11);
    const std::string file = sim().root() + "/sim/page_job.gcode";
    ASSERT_TRUE(write_file_atomic(file, job));
    ASSERT_TRUE(browser_.set_file_input("#file", file)) << browser_.error();
    browser_.evaluate("document.getElementById('btn-upload').click()");
    ASSERT_TRUE(browser_.wait_true("document.getElementById('upload-text').textContent.includes('stored')", 20s))
        << text_of("upload-text");
    EXPECT_EQ(board_file("/overlay/work/recv.gcode"), job);
    ASSERT_TRUE(browser_.wait_true("document.getElementById('mode').textContent === 'ready'", 20s));

    // Start on the page, then the device's button: the bar moves.
    sim().command("mcu delay 1000");
    ASSERT_TRUE(browser_.wait_true("!document.getElementById('btn-start').disabled", 10s));
    browser_.evaluate("document.getElementById('btn-start').click()");
    ASSERT_TRUE(browser_.wait_true("document.getElementById('job-status').textContent === 'running'", 10s));
    sim().command("press 200");
    ASSERT_TRUE(browser_.wait_true("parseFloat(document.getElementById('job-bar').style.width) > 0", 20s));
    const double first = bar_percent();
    ASSERT_TRUE(browser_.wait_true(
        "parseFloat(document.getElementById('job-bar').style.width) > " + std::to_string(first + 5), 20s));
    EXPECT_NE(text_of("job-text").find("left"), std::string::npos) << text_of("job-text");

    const std::string png = browser_.screenshot();
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream("status_page.png", std::ios::binary) << png;

    // The lid: only the status channel tells the page, at once.
    auto t0 = std::chrono::steady_clock::now();
    sim().command("lid open");
    ASSERT_TRUE(browser_.wait_true("document.getElementById('lid').textContent === 'open'", 10s));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("the open lid showed on the page after %.0f ms\n", ms);
    // The open lid paused the started job.
    EXPECT_TRUE(browser_.wait_true("document.getElementById('mode').textContent === 'paused'", 20s));

    for (const auto& e : browser_.console_errors()) ADD_FAILURE() << e;
}
