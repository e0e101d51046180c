// A network port's failure in words: the socket call's error as the operating system words it, the RFC 2217
// answer that did not come or was refused, and what the server said before it closed.
#include "link/net_port.h"

namespace quelt {
namespace {

void AddServerWords(const NetPort &port, LinkFailure &failure, const char *lead)
{
    LinkFailure words = {};
    if (FailureAddServerWords(words, port.recent, port.recentLength)) {
        FailureAdd(failure, lead);
        FailureAdd(failure, words.text);
    }
}

void AddSocketError(const NetPort &port, LinkFailure &failure)
{
    const SocketError &error = port.socketError;
    char text[160];
    SocketErrorText(error, text, sizeof text);
    switch (error.failure) {
    case SocketFailure::Resolve:
        FailureAdd(failure, "cannot resolve ");
        FailureAdd(failure, port.name.host);
        FailureAdd(failure, ": ");
        FailureAdd(failure, text);
        return;
    case SocketFailure::ResolveTimedOut:
        FailureAdd(failure, "cannot resolve ");
        FailureAdd(failure, port.name.host);
        FailureAdd(failure, ": no answer from the resolver within ");
        FailureAddNumber(failure, NetConnectBoundMs(port));
        FailureAdd(failure, " ms");
        return;
    case SocketFailure::ResolveBusy:
        FailureAdd(failure, "cannot resolve ");
        FailureAdd(failure, port.name.host);
        FailureAdd(failure, ": the resolver is not answering (every lookup slot still waits for an earlier one)");
        return;
    case SocketFailure::Stopped:
        FailureAdd(failure, "the connect was given up: the link is being closed");
        return;
    case SocketFailure::Connect:
    case SocketFailure::ConnectTimedOut:
        FailureAdd(failure, "connect to ");
        FailureAdd(failure, port.name.host);
        FailureAdd(failure, " port ");
        FailureAdd(failure, port.name.service);
        FailureAdd(failure, ": ");
        FailureAdd(failure, text);
        if (error.failure == SocketFailure::ConnectTimedOut) {
            FailureAdd(failure, " (no answer within ");
            FailureAddNumber(failure, NetConnectBoundMs(port));
            FailureAdd(failure, " ms)");
        }
        return;
    case SocketFailure::Closed:
        FailureAdd(failure, "closed by the server");
        AddServerWords(port, failure, ", which said ");
        return;
    case SocketFailure::Error:
    case SocketFailure::None: {
        // A server that says why and then goes leaves our last bytes unread: its close comes as a reset.
        LinkFailure words = {};
        if (FailureAddServerWords(words, port.recent, port.recentLength)) {
            FailureAdd(failure, "closed by the server (");
            FailureAdd(failure, text);
            FailureAdd(failure, "), which said ");
            FailureAdd(failure, words.text);
            return;
        }
        FailureAdd(failure, "the connection failed: ");
        FailureAdd(failure, text[0] != '\0' ? text : "no reason given");
        return;
    }
    }
}

}  // namespace

void DescribeNetFailure(const NetPort &port, LinkFailure &failure)
{
    switch (port.fault) {
    case NetFault::None:
        return;
    case NetFault::Socket:
        AddSocketError(port, failure);
        return;
    case NetFault::SendTimedOut:
        FailureAdd(failure, "the server took no more data within the write time-out");
        return;
    case NetFault::NoNegotiation:
        FailureAdd(failure, "the server did not answer the RFC 2217 negotiation within ");
        FailureAddNumber(failure, NetConnectBoundMs(port));
        FailureAdd(failure, " ms");
        AddServerWords(port, failure, "; it said ");
        return;
    case NetFault::OptionRefused:
        FailureAdd(failure, "the server refused the RFC 2217 COM port option");
        return;
    case NetFault::RateRefused:
        FailureAdd(failure, "the server set the line to ");
        FailureAddNumber(failure, port.answers.baud);
        FailureAdd(failure, " baud, not ");
        FailureAddNumber(failure, port.baud);
        return;
    case NetFault::LineRefused:
        FailureAdd(failure, "the server did not set the line to 8 data bits, no parity, 1 stop bit");
        return;
    case NetFault::Stopped:
        FailureAdd(failure, "the connect was given up: the link is being closed");
        return;
    }
}

}  // namespace quelt
