// The text of card files and of what users type: a word or line with the blanks around it taken off.
#pragma once

#include <string>
#include <string_view>

namespace quelt::mifare {

// Without leading and trailing spaces, tabs and line ends (a file written on Windows ends its lines in \r).
std::string Trimmed(std::string_view text);

}  // namespace quelt::mifare
