// push_bench: 1,000 status pushes from another thread to a WebSocket client
// on loopback, first alone, then with a second client (the newest, so the
// first one a push reaches) that never reads. Prints the reading client's
// latency median and p99 and the messages lost or out of order.
// Last line: push_bench p50_us=A p99_us=B lost=L out_of_order=O
// (the worst of the two runs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "sim/sim_board.h"
#include "sim/sim_driver.h"
#include "sim/sim_ws_client.h"
#include "status/ws_server.h"
#include "util/board.h"

namespace {

using clk = std::chrono::steady_clock;

struct result {
    double p50 = 0, p99 = 0;
    int lost = 0, out_of_order = 0;
};

result run(int port, bool with_silent_client, int count) {
    ws_client reader(port);
    std::unique_ptr<ws_client> silent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (with_silent_client) {
        silent = std::make_unique<ws_client>(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::thread pusher([count] {
        for (int i = 0; i < count; ++i) {
            Json::Value m(Json::objectValue);
            m["seq"] = i;
            m["t"] = static_cast<Json::Int64>(clk::now().time_since_epoch().count());
            std::string text = json_write(m);
            report_ws_status(text.data(), text.size());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<double> latency;
    result r;
    int last = -1, received = 0;
    while (received < count) {
        auto msg = reader.read(std::chrono::milliseconds(2000));
        if (!msg) break;
        auto now = clk::now().time_since_epoch().count();
        Json::Value v;
        Json::Reader().parse(*msg, v);
        latency.push_back((now - v["t"].asInt64()) / 1000.0);
        int seq = v["seq"].asInt();
        if (seq <= last) ++r.out_of_order;
        last = std::max(last, seq);
        ++received;
    }
    pusher.join();
    r.lost = count - received;
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        r.p50 = latency[latency.size() / 2];
        r.p99 = latency[latency.size() * 99 / 100];
    }
    return r;
}

}  // namespace

int main() {
    scratch_dir dir("qrlo_push_bench");
    sim_build_board(dir.path());
    set_board_root(dir.path());
    board_config().wlan_ifname = "lo";  // clients on 127.0.0.1 are on its network
    board_config().ws_port = 0;

    // The daemon's traces of every push go to /dev/null meanwhile.
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);

    board_config().listen_address = "127.0.0.1";
    init_network();
    std::thread(thread_ws).detach();
    result alone = run(ws_listen_port(), false, 1000);
    result with_silent = run(ws_listen_port(), true, 1000);

    fflush(stdout);
    dup2(saved, 1);
    printf("one client:                       p50 %.1f us, p99 %.1f us, lost %d, out of order %d\n",
           alone.p50, alone.p99, alone.lost, alone.out_of_order);
    printf("with a client that never reads:   p50 %.1f us, p99 %.1f us, lost %d, out of order %d\n",
           with_silent.p50, with_silent.p99, with_silent.lost, with_silent.out_of_order);
    printf("push_bench p50_us=%.1f p99_us=%.1f lost=%d out_of_order=%d\n",
           std::max(alone.p50, with_silent.p50), std::max(alone.p99, with_silent.p99),
           std::max(alone.lost, with_silent.lost), std::max(alone.out_of_order, with_silent.out_of_order));
    fflush(stdout);
    _exit(0);
}
