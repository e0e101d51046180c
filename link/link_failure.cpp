#include "link/link_failure.h"

#include "link/link_lock.h"

namespace quelt {
namespace {

bool IsSpace(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void Put(LinkFailure &failure, char c)
{
    if (failure.length + 1 >= kFailureTextSize)
        return;
    failure.text[failure.length++] = c;
    failure.text[failure.length] = '\0';
}

// One byte, made printable; white space after white space (or at the start) is dropped.
void PutPrintable(LinkFailure &failure, std::uint8_t c)
{
    if (IsSpace(c)) {
        if (failure.length > 0 && failure.text[failure.length - 1] != ' ')
            Put(failure, ' ');
        return;
    }
    Put(failure, c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
}

// Text: printable ASCII, white space and UTF-8 (bytes from 0x80), with at least one letter. A binary reply has
// control bytes or no letter at all.
bool LooksLikeText(const std::uint8_t *bytes, std::uint32_t count)
{
    bool letter = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[i];
        if (c < 0x20 && !IsSpace(c))
            return false;
        if (c == 0x7F)
            return false;
        letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    return letter;
}

// A thread's slot is found by the system's id for it; a thread that ended may leave its text to a later thread
// given the same id, until that one opens.
struct OpenFailureSlot {
    ThreadKey thread;
    bool used;
    std::uint64_t stamp;  // when the slot was last written, for the choice of the one to give up
    LinkFailure failure;
};

LinkLock gOpenFailureLock;
OpenFailureSlot gOpenFailures[kOpenFailureThreads];
std::uint64_t gOpenFailureClock = 0;

OpenFailureSlot *SlotOf(ThreadKey thread)
{
    for (OpenFailureSlot &slot : gOpenFailures)
        if (slot.used && SameThread(slot.thread, thread))
            return &slot;
    return nullptr;
}

}  // namespace

void FailureClear(LinkFailure &failure)
{
    failure.length = 0;
    failure.text[0] = '\0';
}

void FailureAdd(LinkFailure &failure, const char *text)
{
    for (const char *p = text; *p != '\0'; ++p)
        PutPrintable(failure, static_cast<std::uint8_t>(*p));
}

void FailureAddNumber(LinkFailure &failure, std::uint32_t number)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (n > 0)
        Put(failure, digits[--n]);
}

bool FailureAddServerWords(LinkFailure &failure, const std::uint8_t *bytes, std::uint32_t count)
{
    std::uint32_t first = 0;
    while (first < count && IsSpace(bytes[first]))
        ++first;
    while (count > first && IsSpace(bytes[count - 1]))
        --count;
    if (!LooksLikeText(bytes + first, count - first))
        return false;
    const bool cut = count - first > kServerWordsSize;
    const std::uint32_t end = cut ? first + kServerWordsSize : count;
    Put(failure, '"');
    for (std::uint32_t i = first; i < end; ++i)
        PutPrintable(failure, bytes[i]);
    if (cut)
        FailureAdd(failure, "...");
    Put(failure, '"');
    return true;
}

void FailureCopy(const LinkFailure &failure, char *out, std::uint32_t size)
{
    std::uint32_t n = failure.length < size - 1 ? failure.length : size - 1;
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] = failure.text[i];
    out[n] = '\0';
}

void SetThreadOpenFailure(const LinkFailure &failure)
{
    const ThreadKey self = CurrentThread();
    LockGuard guard(gOpenFailureLock);
    OpenFailureSlot *slot = SlotOf(self);
    if (failure.length == 0) {
        if (slot != nullptr)
            slot->used = false;
        return;
    }
    if (slot == nullptr) {
        slot = &gOpenFailures[0];
        for (OpenFailureSlot &each : gOpenFailures) {
            if (!each.used) {
                slot = &each;
                break;
            }
            if (each.stamp < slot->stamp)
                slot = &each;
        }
        slot->thread = self;
        slot->used = true;
    }
    slot->stamp = ++gOpenFailureClock;
    slot->failure = failure;
}

void CopyThreadOpenFailure(char *out, std::uint32_t size)
{
    const ThreadKey self = CurrentThread();
    LockGuard guard(gOpenFailureLock);
    const OpenFailureSlot *slot = SlotOf(self);
    if (slot == nullptr)
        out[0] = '\0';
    else
        FailureCopy(slot->failure, out, size);
}

}  // namespace quelt
