// The simulated LightBurn side of the second UART (DIR/dev/ttyS2): records
// what the daemon sends to LightBurn and sends LightBurn's bytes on
// command ("lbn send TEXT").
#pragma once

#include <string>

bool sim_lightburn_start(const std::string& root);
