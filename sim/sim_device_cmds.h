// Simulator commands that look at and act on the device itself: "state"
// prints the mode and the status words, "fsm ..." calls the state
// machine's transitions as the person or the application would.
#pragma once

void sim_register_device_commands();
