// Why a link's last call failed, in words, for quelt_last_error: what the operating system said (connection
// refused, name not found, no such device), what the server did (closed the connection, and what it sent before
// that, made printable), or what the reader did not do (no reply within the time-out). Kept in the link record;
// the failure of an open that handed out no link is kept for the thread that called it. Never allocated.
#pragma once

#include <cstdint>

namespace quelt {

// Enough for "connect to " a 253-character name, an error text and a server's line; longer texts are cut.
constexpr std::uint32_t kFailureTextSize = 384;
// The most of a server's own words that goes into a text.
constexpr std::uint32_t kServerWordsSize = 80;

struct LinkFailure {
    char text[kFailureTextSize];  // NUL-terminated; "" when the last call did not fail
    std::uint32_t length;
};

void FailureClear(LinkFailure &failure);
// Appends `text`: printable ASCII is kept, a run of white space or line ends becomes one space, any other byte
// a '?'. What does not fit is dropped, the text stays NUL-terminated.
void FailureAdd(LinkFailure &failure, const char *text);
void FailureAddNumber(LinkFailure &failure, std::uint32_t number);
// Appends `count` bytes a server sent, in quotes, made printable as FailureAdd does, trimmed, at most
// kServerWordsSize of them ("..." marks a cut). False, adding nothing, when they are not text: a reply frame or
// noise has no words to quote.
bool FailureAddServerWords(LinkFailure &failure, const std::uint8_t *bytes, std::uint32_t count);
// Copies the text into `out` of `size` bytes (at least 1), cut short where it does not fit; NUL-terminated.
void FailureCopy(const LinkFailure &failure, char *out, std::uint32_t size);

// The last open on this thread that failed (quelt_open, MF_InitComm), "" when none has since the thread's last
// successful one. Kept in a fixed table of kOpenFailureThreads threads, the longest unused given up first: no
// per-thread storage, which the runtime would allocate for a library loaded at run time.
constexpr std::uint32_t kOpenFailureThreads = 64;
// Records the outcome of this thread's open: `failure` ("" for an open that succeeded).
void SetThreadOpenFailure(const LinkFailure &failure);
// Copies this thread's last failed open into `out` (as FailureCopy), "" when the table holds none for it.
void CopyThreadOpenFailure(char *out, std::uint32_t size);

}  // namespace quelt
