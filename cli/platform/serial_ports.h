// The serial ports of this machine, as the operating system lists them, without opening any; and, for a port
// about to be probed, its settings kept so that they can be put back. One implementation per platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelt::cli {

struct UsbIdentity {
    std::string vendor;   // "0403", four hex digits
    std::string product;  // "6001"
    std::string serial;   // the adapter's serial number, where it has one
    std::string manufacturer;
    std::string name;  // the product string
};

struct SerialPortInfo {
    std::string path;  // what to open: /dev/ttyUSB0, COM3
    std::string byId;  // a name that survives a reboot or a replug (/dev/serial/by-id/...), where there is one
    std::string kind;  // "USB", "UART 16550A", ...
    std::string driver;
    std::optional<UsbIdentity> usb;
    std::optional<bool> busy;  // nullopt where the platform cannot tell without opening the port
    std::string heldBy;        // who holds it, where that is known: "pid 812 (minicom)"
};

// The ports of the system whose root is `sysroot` ("" for this one), sorted by path. Strings the devices
// report (USB descriptors) are made printable.
std::vector<SerialPortInfo> ListSerialPorts(const std::string &sysroot);

// The port at `path` as the listing describes it, or as little as is known of a path the listing does not have.
SerialPortInfo DescribeSerialPort(const std::string &path, const std::string &sysroot);

// A port's settings before a probe, restored when the snapshot goes. It holds the port open without taking
// it, so the probe's own exclusive opens succeed and no close in between drops the modem lines.
class PortSnapshot {
public:
    // Opens `path` and keeps its settings; nullptr with `error` set when it cannot, and `busy` set when
    // another program has the port.
    static std::unique_ptr<PortSnapshot> Take(const std::string &path, bool &busy, std::string &error);
    ~PortSnapshot();  // restores the settings
    PortSnapshot(const PortSnapshot &) = delete;
    PortSnapshot &operator=(const PortSnapshot &) = delete;

    struct Saved;

private:
    explicit PortSnapshot(std::unique_ptr<Saved> saved);
    std::unique_ptr<Saved> saved_;
};

}  // namespace quelt::cli
