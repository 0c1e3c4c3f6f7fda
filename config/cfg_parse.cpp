#include "config/cfg_parse.h"

int cfg_parse::init_mcu_verinfo() { return 0; }
int cfg_parse::update_mcu_ver(const char*, int) { return 0; }
int cfg_parse::update_laser_id(const char*, int) { return 0; }
