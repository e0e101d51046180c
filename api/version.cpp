// The version query: needs no link and sends nothing.
#include "api/command.h"

namespace {

const char kVersionText[] = "QUELT API v1.0";
constexpr unsigned kMaxVersionCopy = 32;

}  // namespace

QUELT_COMMAND MF_GetDLL_Ver(char *text)
{
    if (text == nullptr)
        return ERR_PARAM;
    for (unsigned i = 0; i < kMaxVersionCopy; ++i) {
        text[i] = kVersionText[i];
        if (kVersionText[i] == '\0')
            break;
    }
    return STATUS_OK;
}
