// The name a Windows port is opened by: COM10 and above open only as \\.\COMn, and below it the prefix names
// the same device; any other name is opened as it is.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include <string.h>

namespace quelt::cli {

inline std::string ComDeviceName(const std::string &port)
{
    bool comName = port.size() > 3 && _strnicmp(port.c_str(), "COM", 3) == 0 &&
                   std::all_of(port.begin() + 3, port.end(), [](unsigned char c) { return std::isdigit(c); });
    return comName ? "\\\\.\\" + port : port;
}

}  // namespace quelt::cli
