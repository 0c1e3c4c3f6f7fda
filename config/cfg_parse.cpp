#include "config/cfg_parse.h"

int cfg_parse::init_mcu_verinfo() { return 0; }
