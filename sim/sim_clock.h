// The simulator's hold on the daemon's clock: "clock hold MS" makes the
// next pause of exactly MS ms of device time (whichever thread takes it)
// wait until "clock release", so that a test can act inside a window that
// otherwise lasts a few real milliseconds. The held pause is an event
// ("clock_held"), and so is its end ("clock_released"). Holding a pause
// and arming the next one are independent: "release" ends the held pause,
// "disarm" forgets the armed one.
#pragma once

// Installs the clock hook and registers the "clock" command.
void sim_clock_start();
