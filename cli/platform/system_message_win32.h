// A Windows error as the system words it, for a message to the user.
#pragma once

#include <windows.h>

#include <string>

namespace quelt::cli {

inline std::string SystemMessage(DWORD error)
{
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.'))
        text[--length] = '\0';
    return length > 0 ? std::string(text, length) : "Windows error " + std::to_string(error);
}

}  // namespace quelt::cli
