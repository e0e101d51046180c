// Link objects: opened from the pool, tuned, closed and given back; why a call on one failed.
#include "api/command.h"
#include "link/transport.h"

using namespace quelt;

namespace {

int OpenLink(const char *port, unsigned int baud, std::uint32_t recvTimeoutMs, quelt_link **link)
{
    if (link == nullptr)
        return ERR_PARAM;
    LinkFailure failure;
    FailureClear(failure);
    if (port == nullptr) {
        FailureAdd(failure, "no port name");
        SetThreadOpenFailure(failure);
        return ERR_PORT;
    }
    quelt_link *opened = AcquireLink();
    if (opened == nullptr) {
        FailureAdd(failure, "every link of the pool is open (");
        FailureAddNumber(failure, kLinkPoolSize);
        FailureAdd(failure, ")");
        SetThreadOpenFailure(failure);
        return ERR_PORT;
    }
    const int status = LinkOpen(opened->record, port, baud, recvTimeoutMs);
    if (status != STATUS_OK) {
        // The caller gets no link to close: a port opened halfway is closed here.
        bool retired = false;
        LinkRetire(opened->record, retired);
        ReleaseLink(opened);
        return status;
    }
    *link = opened;
    return STATUS_OK;
}

}  // namespace

QUELT_COMMAND quelt_open(const char *port, unsigned int baud, quelt_link **link)
{
    return OpenLink(port, baud, kInitialTimeouts.readTotalConstant, link);
}

QUELT_COMMAND quelt_open_with_timeout(const char *port, unsigned int baud, unsigned int milliseconds,
                                      quelt_link **link)
{
    return OpenLink(port, baud, milliseconds, link);
}

QUELT_COMMAND quelt_set_trace(quelt_link *link, quelt_trace_callback callback, void *context)
{
    if (link == nullptr)
        return ERR_PARAM;
    return LinkSetTrace(link->record, callback, context);
}

QUELT_COMMAND quelt_close(quelt_link *link)
{
    if (link == nullptr)
        return ERR_PARAM;
    if (!LinkInUse(link))
        return ERR_PORT;  // given back already: closed once, it is never closed again
    bool retired = false;
    const int status = LinkRetire(link->record, retired);
    if (retired)
        ReleaseLink(link);  // else another close got there first, while this one waited
    return status;
}

QUELT_COMMAND quelt_set_recv_timeout(quelt_link *link, unsigned int milliseconds)
{
    if (link == nullptr)
        return ERR_PARAM;
    return LinkSetRecvTimeout(link->record, milliseconds);
}

QUELT_COMMAND quelt_last_error(quelt_link *link, char *text, unsigned int size)
{
    if (text == nullptr || size == 0)
        return ERR_PARAM;
    if (link == nullptr) {
        CopyThreadOpenFailure(text, size);
        return STATUS_OK;
    }
    if (!LinkInUse(link))
        return ERR_PARAM;
    return LinkLastError(link->record, text, size);
}
