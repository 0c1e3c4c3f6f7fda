// Checks an update archive (a gzip-compressed tar) before anything of it is
// unpacked: every member must land inside the directory it is meant for.
#pragma once

#include <string>

// Reads the archive at `path` (a real path) and accepts it when every
// member, unpacked at its destination, stays inside `inside` (a relative
// directory such as "update"; empty: anywhere below the destination):
// no absolute name, no "..", hard links only to such names, symbolic links
// only to relative targets without "..", and nothing but files,
// directories and links. A damaged or cut-short archive is refused too.
// On refusal `reason` says why.
bool package_members_safe(const std::string& path, const std::string& inside, std::string& reason);
