// Why a port could not be opened, told from the path itself rather than from the library's one ERR_PORT: no
// such device, not a character device, no permission (and how to get it), held by another program.
#pragma once

#include <string>

namespace quelt::cli {

// The cause, for a serial device at `path` that the library could not open; empty when the path shows none.
std::string DiagnoseSerialPort(const std::string &path);

// Empty when the USB packet library can be loaded; else why not, with what to do about it.
std::string DiagnoseUsb();

}  // namespace quelt::cli
