// Init, run and exit handlers of the device modes, reached through the
// motion_control table.
#pragma once

void idle_mode_init();
void idle_mode_run(void*);
void idle_mode_exit();
void init_mode_init();
void init_mode_run(void*);
void init_mode_exit();
void Ready_mode_init();
void Ready_mode_run(void*);
void Ready_mode_exit();
void working_mode_init();
void working_mode_run(void*);  // job streaming, mcu/stream.cpp
void working_mode_exit();
void lightburn_mode_init();
void lightburn_mode_run(void*);
void lightburn_mode_exit();
void pausing_mode_init();
void pausing_mode_run(void*);
void pausing_mode_exit();
void paused_mode_init();
void paused_mode_run(void*);
void paused_mode_exit();
void Resuming_mode_init();
void Resuming_mode_run(void*);
void Resuming_mode_exit();
void Finish_mode_init();
void Finish_mode_run(void*);
void Finish_mode_exit();
void Stoping_mode_init();
void Stoping_mode_run(void*);
void Stoping_mode_exit();
void auto_focus_mode_init();
void auto_focus_mode_run(void*);
void auto_focus_mode_exit();
void ota_mode_init();
void ota_mode_run(void*);
void ota_mode_exit();

// Queries the laser head; 1 when it answered, 0 otherwise.
int laserheader_detect();
