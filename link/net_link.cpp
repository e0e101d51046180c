// The network as a link's transport: tcp:// and rfc2217:// names. The exchange is the serial one, on the network
// port; before it, a connection that broke is made again, once, so a program outlives a device server's restart
// without reopening.
#include "link/exchange_stream.h"
#include "link/net_port.h"
#include "link/transport.h"
#include "quelt.h"

namespace quelt {
namespace {

template <NetScheme scheme> int Open(CommLink &link, const char *name, std::uint32_t baud)
{
    NetName parsed;
    NetNameFault fault = NetNameFault::None;
    if (ParseNetName(name, parsed, &fault) != NetNameKind::Network || parsed.scheme != scheme) {
        FailureAdd(link.failure, "a malformed network port name: ");
        FailureAdd(link.failure,
                   fault != NetNameFault::None ? NetNameFaultText(fault) : "SCHEME://HOST:PORT wanted");
        return ERR_PORT;  // nothing was sent, nothing is open
    }
    if (!NetOpen(link.net, parsed, baud, link.timeouts, link.closing, link.failure))
        return ERR_PORT;
    link.openSettling = SettlingAfterOpen(baud);
    return STATUS_OK;
}

bool SetRecvTimeout(CommLink &link, std::uint32_t milliseconds)
{
    if (!link.net.open)
        return false;
    link.timeouts.readTotalConstant = milliseconds;
    link.net.timeouts = link.timeouts;
    return true;
}

int Exchange(CommLink &link, ExchangeArea &area, std::uint32_t frameSize, ReceivedFrame &reply)
{
    NetPort &port = link.net;
    if (!port.open)
        return ERR_COMM;
    port.fault = NetFault::None;  // this exchange's, if it has one
    NetNotice(port);
    if (!NetConnected(port)) {
        if (!NetReconnect(port))
            return ERR_COMM;
        // A failure before the break already asks for the resynchronisation it needs; a connection that went
        // away between two calls settles as a port just opened.
        if (!link.resyncPending)
            link.openSettling = SettlingAfterOpen(port.baud);
    }
    // What the server still holds from an earlier exchange goes too, as on a serial line.
    port.purgeServer = port.telnet;
    return ExchangeStream(link, port, area, frameSize, reply);
}

bool IsOpen(const CommLink &link)
{
    return link.net.open;
}

bool Close(CommLink &link)
{
    return NetClose(link.net);
}

void Forget(CommLink &link)
{
    NetForget(link.net);
}

}  // namespace

const Transport kTcpTransport = {true, Open<NetScheme::Tcp>, SetRecvTimeout, Exchange, IsOpen, Close, Forget};
const Transport kRfc2217Transport = {true,  Open<NetScheme::Rfc2217>, SetRecvTimeout, Exchange, IsOpen, Close,
                                     Forget};

}  // namespace quelt
