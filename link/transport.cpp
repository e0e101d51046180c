#include "link/transport.h"

#include "link/net_name.h"

namespace quelt {
namespace {

constexpr std::uint32_t kOpenQuietMs = 50;
constexpr std::uint32_t kLongestFrameBytes = 260;
constexpr std::uint32_t kBitsPerByte = 10;  // start, 8 data bits, stop

std::uint32_t FrameTimeMs(std::uint32_t bytes, std::uint32_t baud)
{
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * kBitsPerByte * 1000;
    return static_cast<std::uint32_t>((bits + baud - 1) / baud);
}

// Compares at most three bytes and stops at the first that differs, so nothing past a short name's NUL is read.
bool StartsWith3(const char *name, const char *prefix)
{
    for (int i = 0; i < 3; ++i)
        if (name[i] != prefix[i])
            return false;
    return true;
}

// In the order of LinkMode.
const Transport *const kTransports[] = {&kSerialTransport, &kUsbTransport, &kTcpTransport, &kRfc2217Transport};

}  // namespace

LinkMode LinkModeForName(const char *name)
{
    if (StartsWith3(name, "USB") || StartsWith3(name, "usb"))
        return LinkMode::Usb;
    NetName parsed;
    if (ParseNetName(name, parsed) == NetNameKind::NotNetwork)
        return LinkMode::Serial;
    return parsed.scheme == NetScheme::Rfc2217 ? LinkMode::Rfc2217 : LinkMode::Tcp;
}

const Transport &TransportOf(LinkMode mode)
{
    return *kTransports[static_cast<std::uint32_t>(mode)];
}

Settling SettlingAfterOpen(std::uint32_t baud)
{
    const std::uint32_t frameMs = baud == 0 ? 0 : FrameTimeMs(kLongestFrameBytes, baud);
    return {true, PortClockMs(), kOpenQuietMs, 2 * (frameMs > kOpenQuietMs ? frameMs : kOpenQuietMs)};
}

}  // namespace quelt
