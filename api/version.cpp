#include "quelt.h"

namespace {

const char kVersionText[] = "QUELT API v1.0";
constexpr unsigned kMaxVersionCopy = 32;

}  // namespace

extern "C" QUELT_EXPORT int QUELT_CALL MF_GetDLL_Ver(char *text)
{
    for (unsigned i = 0; i < kMaxVersionCopy; ++i) {
        text[i] = kVersionText[i];
        if (kVersionText[i] == '\0')
            break;
    }
    return STATUS_OK;
}
