// Routes whose subsystems are not built yet: the rows exist, and their
// handlers answer with an empty body until those subsystems are connected.
#include "api/routes.h"

std::string ota_upload(protocol::HttpRequest*) { return {}; }
std::string ota_start(protocol::HttpRequest*) { return {}; }
std::string ota_img(protocol::HttpRequest*) { return {}; }
std::string get_ota_status(protocol::HttpRequest*) { return {}; }
