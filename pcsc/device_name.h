// The reader entry's DEVICENAME: PORT[:BAUD[:ADDRESS]], 9600 baud and bus address 0 when left out.
#pragma once

#include <string>

namespace quelt::pcsc {

struct DeviceName {
    std::string port;  // a serial device, USB, or a network name (tcp://HOST:PORT, rfc2217://HOST:PORT)
    unsigned baud = 9600;
    unsigned address = 0;
    bool network = false;  // a server on the network, which may answer later than pcscd starts
};

// The last one or two fields after a colon, when all digits, are the baud rate and then the address; the rest
// is the port, which may hold colons itself (/dev/serial/by-path names do). False for an empty port, a baud
// rate of 0 or above 4000000, an address above 255, or a network name without both the rate and the address.
// A name in double quotes is taken without them: pcsc-lite's reader.conf needs them around brackets.
bool ParseDeviceName(const char *text, DeviceName &device);

}  // namespace quelt::pcsc
