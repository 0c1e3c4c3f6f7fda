// The update package check: any bytes as the uploaded package. The first
// byte chooses how the rest is used: even, as the gzip file itself; odd, as
// the tar stream, compressed here, so that the archive reader sees any tar
// headers and not only inputs the inflater rejects.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tests/tar_writer.h"
#include "update/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) body = tar_writer::gzip(body);
    int fd = memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size())) {
        std::string reason;
        const char* inside = data[0] & 2 ? "" : "update";
        package_members_safe("/proc/self/fd/" + std::to_string(fd), inside, reason);
    }
    close(fd);
    return 0;
}
