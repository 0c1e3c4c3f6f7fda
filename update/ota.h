// Updates from the application: the update file is uploaded with its
// digest ("/ota/upload"), then applied ("/ota/start" for the package, the
// daemon and the MCU firmware, "/ota/mainboard" for the system image);
// "/ota/status" reports `status_ota`.
#pragma once

#include <json/json.h>

#include <string>

inline constexpr const char* k_ota_package = "/mnt/UDISK/update.tar.gz";
inline constexpr const char* k_ota_daemon_upload = "/mnt/UDISK/qrlo_fornel";
inline constexpr const char* k_ota_system_image = "/mnt/UDISK/tina-r528-evb3hmi-ubi.swu";
inline constexpr const char* k_ota_update_dir = "/mnt/UDISK/update";
inline constexpr const char* k_daemon_path = "/usr/bin/qrlo_fornel";
inline constexpr const char* k_daemon_backup = "/usr/bin/qrlo_fornel_bak";

// Applies what `status_ota` says has been uploaded; the reply object.
Json::Value ota_exec();
