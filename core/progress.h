// Job progress for people watching a job: how much of it has gone to the
// MCU, for how long it has been carving (paused time left out) and how long
// the rest should take at the recent packet rate.
#pragma once

#include <cstdint>

struct job_progress {
    uint32_t packets_sent = 0;
    uint32_t packets_total = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_total = 0;
    double elapsed_s = 0;  // carving time of the job, pauses excluded
    double eta_s = -1;     // time left at the recent rate; -1 while unknown
    int mode = 0;
};

// A job starts streaming (the start transition).
void progress_job_started();
// The MCU accepted packets up to `packets_sent` (the stream, on each step).
void progress_packets(uint32_t packets_sent);
// The state machine entered `mode`: pauses stop the carving time, and the
// end of a job freezes it.
void progress_mode_changed(int mode);

job_progress progress_snapshot();
