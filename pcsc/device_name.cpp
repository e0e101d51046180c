#include "pcsc/device_name.h"

#include <cctype>
#include <vector>

#include "link/net_name.h"

namespace quelt::pcsc {
namespace {

constexpr unsigned long kMaxBaud = 4000000;

bool IsNumber(const std::string &text)
{
    if (text.empty() || text.size() > 7)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

bool ParseDeviceName(const char *text, DeviceName &device)
{
    if (text == nullptr)
        return false;
    std::string whole = text;
    // pcsc-lite's reader.conf takes brackets (an IPv6 address) only in a quoted value, and passes the quotes on.
    if (whole.size() >= 2 && whole.front() == '"' && whole.back() == '"')
        whole = whole.substr(1, whole.size() - 2);
    std::string rest = whole;
    std::vector<unsigned long> numbers;  // from the right
    while (numbers.size() < 2) {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos || !IsNumber(rest.substr(colon + 1)))
            break;
        numbers.push_back(std::stoul(rest.substr(colon + 1)));
        rest.erase(colon);
    }
    // A network name ends in a :PORT of its own, so it always spells the rate and the address after it.
    NetName network;
    if (ParseNetName(whole.c_str(), network) != NetNameKind::NotNetwork && numbers.size() != 2)
        return false;
    DeviceName parsed;
    parsed.port = rest;
    parsed.network = ParseNetName(rest.c_str(), network) == NetNameKind::Network;
    if (numbers.size() == 2) {
        parsed.baud = static_cast<unsigned>(numbers[1]);
        parsed.address = static_cast<unsigned>(numbers[0]);
    } else if (numbers.size() == 1) {
        parsed.baud = static_cast<unsigned>(numbers[0]);
    }
    if (parsed.port.empty() || parsed.baud == 0 || parsed.baud > kMaxBaud || parsed.address > 255)
        return false;
    device = parsed;
    return true;
}

}  // namespace quelt::pcsc
