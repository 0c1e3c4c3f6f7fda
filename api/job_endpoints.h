// The job routes under "/process/": whole and chunked uploads, start,
// control, status, lid and the grid scan.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

inline constexpr const char* k_chunk_dir_path = "/overlay/work/tmp/";

enum ENUM_UI_ACTION_ID : int {
    UI_ACTION_PAUSE = 0,
    UI_ACTION_STOP = 2,
    UI_ACTION_RESUME = 3,
    UI_ACTION_HOME = 4,
};

// Chunk requests since the last merge, and the latest announced total (1 at
// process start); both go to 0 at every merge. Chunk requests update them
// from several HTTP workers at once.
extern std::atomic<int> pkg_count;
extern std::atomic<int> pkg_count_total;
// Held around the merge.
extern std::mutex g_mtx;
// The averaged distance reading taken as the z of every scan point.
extern std::atomic<float> tmp_dis_ave;

struct st_point_3d {
    float x;
    float y;
    float z;
};

// Joins the chunk files of `dir` (a real path ending in "/") into the job
// file and checks its digest: 0 joined and verified, -1 no chunk file,
// -2 digest mismatch, -3 the directory cannot be opened, -4 the job file
// cannot be created or written (the chunk files are kept, no partial job
// file is left).
int merge_splite(const std::string& dir, const std::string& md5);
// Orders chunk file paths by the number after "tmp_gcode_" in the file name.
bool chunk_path_less(const std::string& a, const std::string& b);
int serial_work_control(int id);
// A job is on the MCU: working, pausing, paused, resuming or stopping.
bool job_running();
int laser_scan_start();
int laser_scan_stop();
int move_to_target_position(int x, int y);
