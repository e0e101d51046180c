#include "cli/platform/port_diagnosis.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quelt::cli {

namespace {

// The library loads this at its first USB exchange, by the loader's normal search.
constexpr char kPacketLibrary[] = "libeasyd12.so";

std::string GroupName(gid_t group)
{
    const struct group *entry = getgrgid(group);
    return entry ? entry->gr_name : std::to_string(group);
}

}  // namespace

std::string DiagnoseSerialPort(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return errno == EACCES ? fmt::format("permission denied on the way to {}", path) : "no such device";
    if (S_ISDIR(info.st_mode))
        return "not a character device: a directory";
    if (!S_ISCHR(info.st_mode))
        return "not a character device";
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM) {
            std::string group = GroupName(info.st_gid);
            std::string advice = group == "dialout"
                                     ? "join the dialout group ('sudo usermod -aG dialout $USER')"
                                     : fmt::format("join its group ('sudo usermod -aG {} $USER'; serial ports "
                                                   "usually belong to dialout)",
                                                   group);
            return fmt::format("permission denied: {} belongs to group {} (mode {:o}); {}, then log in again",
                               path, group, info.st_mode & 0777, advice);
        }
        if (error == EBUSY)
            return "held by another program, which opened it for itself alone";
        return std::strerror(error);
    }
    std::string cause;
    if (!isatty(fd))
        cause = "not a serial port: it takes no line settings";
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        cause = "held by another program (it has the port locked)";
    close(fd);
    return cause;
}

std::string DiagnoseUsb()
{
    void *handle = dlopen(kPacketLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        dlclose(handle);
        return "";
    }
    const char *why = dlerror();
    return fmt::format("no USB packet library: {} cannot be loaded ({}); install it where the loader finds it, or "
                       "use a serial port",
                       kPacketLibrary, why ? why : "not found");
}

}  // namespace quelt::cli
