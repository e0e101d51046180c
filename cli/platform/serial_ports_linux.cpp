// Serial ports on Linux: the tty class in sysfs (ttyUSB, ttyACM, and ttyS with a UART behind it), the stable
// names udev makes in /dev/serial/by-id, the USB identity of an adapter, and who holds a port, from the kernel's
// lock table and UUCP lock files. Nothing here opens a port except PortSnapshot.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/platform/serial_ports.h"
#include "link/serial_posix_baud.h"
#include "mifare/file_io.h"

namespace quelt::cli {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs or procfs file, made printable: USB descriptors come from the device.
std::string FirstLine(const fs::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return Printable(reinterpret_cast<const std::uint8_t *>(line.data()), line.size());
}

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string ProcessName(const std::string &sysroot, long pid)
{
    std::string name = FirstLine(fmt::format("{}/proc/{}/comm", sysroot, pid));
    return name.empty() ? fmt::format("pid {}", pid) : fmt::format("pid {} ({})", pid, name);
}

// A flock or POSIX lock on the device node, from the kernel's table: "1: FLOCK ADVISORY WRITE 812 00:19:5 0 EOF".
std::string LockHolder(const std::string &sysroot, const struct stat &node)
{
    std::ifstream locks(sysroot + "/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
        for (std::size_t i = 1; i < fields.size(); ++i) {
            unsigned deviceMajor = 0, deviceMinor = 0;
            unsigned long inode = 0;
            char end = 0;
            if (std::sscanf(fields[i].c_str(), "%x:%x:%lu%c", &deviceMajor, &deviceMinor, &inode, &end) != 3)
                continue;
            if (deviceMajor == major(node.st_dev) && deviceMinor == minor(node.st_dev) && inode == node.st_ino)
                return ProcessName(sysroot, std::strtol(fields[i - 1].c_str(), nullptr, 10));
            break;
        }
    }
    return {};
}

// The process number in a UUCP lock file: ten digits and a newline, or four bytes in the old binary form. Anyone
// may write to the lock directory: a FIFO, a symlink to a device or a huge file planted there is not a lock.
std::string LockFileText(const std::string &path)
{
    constexpr std::size_t kLongestLockFile = 64;
    try {
        return mifare::ReadFile(path, {kLongestLockFile, "a lock file", false});
    } catch (const mifare::FileError &) {
        return {};
    }
}

// A UUCP lock file (LCK..ttyUSB0) of a process still running, as minicom and its kin leave them, under the
// device's own name: a symlink or a by-id name leads to the device they lock.
std::string UucpLockHolder(const std::string &sysroot, const std::string &deviceName)
{
    for (const char *dir : {"/run/lock/", "/var/lock/"}) {
        std::string pidText = LockFileText(sysroot + dir + "LCK.." + deviceName);
        long pid = std::strtol(pidText.c_str(), nullptr, 10);
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return ProcessName(sysroot, pid) + ", by its lock file";
    }
    return {};
}

// `deviceName`: the kernel's name of the device (ttyUSB0), which lock files go by.
void FillHolder(const std::string &sysroot, SerialPortInfo &port, const std::string &deviceName)
{
    struct stat node;
    if (stat(port.path.c_str(), &node) != 0)
        return;
    port.heldBy = LockHolder(sysroot, node);
    if (port.heldBy.empty())
        port.heldBy = UucpLockHolder(sysroot, deviceName);
    port.busy = !port.heldBy.empty();
}

// The UART types serial_core reports in sysfs; 0 means no UART answered at that port.
std::string UartName(const std::string &type)
{
    static const std::map<std::string, std::string> names = {{"1", "8250"},   {"2", "16450"}, {"3", "16550"},
                                                             {"4", "16550A"}, {"8", "16750"}, {"10", "16C950"}};
    auto found = names.find(type);
    return "UART " + (found != names.end() ? found->second : "type " + type);
}

// Up from the tty's device to the USB device that carries its identity.
std::optional<UsbIdentity> UsbIdentityOf(const fs::path &device, const fs::path &sysfs)
{
    std::error_code error;
    fs::path at = fs::canonical(device, error);
    for (; !error && StartsWith(at.string(), sysfs.string()) && at != at.parent_path(); at = at.parent_path()) {
        if (!fs::exists(at / "idVendor") || !fs::exists(at / "idProduct"))
            continue;
        return UsbIdentity{FirstLine(at / "idVendor"), FirstLine(at / "idProduct"), FirstLine(at / "serial"),
                           FirstLine(at / "manufacturer"), FirstLine(at / "product")};
    }
    return std::nullopt;
}

// The driver of the tty's device; newer kernels put the serial core's own port and controller devices (drivers
// "port" and "ctrl") between a UART and its driver, so those are passed over.
std::string DriverOf(const fs::path &device)
{
    std::error_code error;
    fs::path at = fs::canonical(device, error);
    for (int level = 0; !error && level < 3; ++level, at = at.parent_path()) {
        std::string driver = fs::read_symlink(at / "driver", error).filename().string();
        if (error || (driver != "port" && driver != "ctrl"))
            return driver;
    }
    return {};
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string &sysroot)
{
    std::error_code error;
    // udev's stable names: each links to its device node ("../../ttyUSB0").
    std::map<std::string, std::string> byId;
    for (const fs::directory_entry &entry : fs::directory_iterator(sysroot + "/dev/serial/by-id", error))
        if (entry.is_symlink(error))
            byId.emplace(fs::read_symlink(entry.path(), error).filename().string(), entry.path().string());

    std::vector<SerialPortInfo> ports;
    const fs::path sysfs = fs::weakly_canonical(sysroot + "/sys", error);
    for (const fs::directory_entry &entry : fs::directory_iterator(sysroot + "/sys/class/tty", error)) {
        const std::string name = entry.path().filename().string();
        const fs::path device = entry.path() / "device";
        if (!fs::exists(device, error))
            continue;  // a virtual terminal or a pseudo-terminal
        bool uart = StartsWith(name, "ttyS");
        std::string uartType = uart ? FirstLine(entry.path() / "type") : "";
        bool wanted = StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM") || byId.count(name) != 0 ||
                      (uart && !uartType.empty() && uartType != "0");
        SerialPortInfo port;
        port.path = sysroot + "/dev/" + name;
        if (!wanted || !fs::exists(port.path, error))
            continue;
        if (auto id = byId.find(name); id != byId.end())
            port.byId = id->second;
        port.driver = DriverOf(device);
        port.usb = UsbIdentityOf(device, sysfs);
        port.kind = port.usb ? "USB" : uart ? UartName(uartType) : "";
        FillHolder(sysroot, port, name);
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo &a, const SerialPortInfo &b) { return a.path < b.path; });
    return ports;
}

SerialPortInfo DescribeSerialPort(const std::string &path, const std::string &sysroot)
{
    std::error_code error;
    const fs::path device = fs::canonical(path, error);
    for (SerialPortInfo port : ListSerialPorts(sysroot)) {
        std::error_code other;
        if (!error && fs::canonical(port.path, other) == device && !other) {
            port.path = path;
            return port;
        }
    }
    SerialPortInfo port;
    port.path = path;
    FillHolder(sysroot, port, (error ? fs::path(path) : device).filename().string());
    return port;
}

struct PortSnapshot::Saved {
    int fd;
    termios line;
    std::uint32_t baud;  // read back through termios2: rates outside the B constants too
};

std::unique_ptr<PortSnapshot> PortSnapshot::Take(const std::string &path, bool &busy, std::string &error)
{
    busy = false;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        busy = errno == EBUSY;
        error = busy ? "in use: another program opened it exclusively" : std::strerror(errno);
        return nullptr;
    }
    // Only a test: the probe's own opens take the lock, and they could not while this one held it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        error = busy ? "in use: another program holds its lock" : std::strerror(errno);
        close(fd);
        return nullptr;
    }
    flock(fd, LOCK_UN);
    auto saved = std::make_unique<Saved>();
    saved->fd = fd;
    if (tcgetattr(fd, &saved->line) != 0) {
        error = "not a serial port (it has no line settings)";
        close(fd);
        return nullptr;
    }
    saved->baud = ReadBackBaud(fd);
    return std::unique_ptr<PortSnapshot>(new PortSnapshot(std::move(saved)));
}

PortSnapshot::PortSnapshot(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

PortSnapshot::~PortSnapshot()
{
    // tcsetattr cannot carry a rate outside the B constants, but with such a rate in its flags it keeps the
    // line's current one: so the rate goes first, through termios2, then every flag as it was.
    if (saved_->baud != 0)
        SetCustomBaud(saved_->fd, saved_->baud);
    tcsetattr(saved_->fd, TCSANOW, &saved_->line);
    close(saved_->fd);
}

}  // namespace quelt::cli
