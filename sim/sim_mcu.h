// The simulated motion MCU on the pty behind DIR/dev/ttyS4. It parses the
// daemon's frames and plays the MCU's side of the contract: start-up,
// laser-head, suite and homing replies, one code byte per job packet,
// confirmations of pause, resume and stop, the end of a job, measurement
// replies. Standard-input commands ("mcu ...") make it refuse or corrupt
// packets, drop acknowledgements, send any text or bytes, delay its
// replies and pace its line at 500000 baud. After "$OTA1\n" or "$OTA2\n" it
// plays a firmware update: it takes the raw file-information, data, end-tag
// and start-application packets, answers each packet with "OK", and the end
// tag with its verdict on the image ("ota reject|silent" commands).
#pragma once

#include <string>

// Creates the pty, starts the MCU's threads and registers its commands.
bool sim_mcu_start(const std::string& root);
