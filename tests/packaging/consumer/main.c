/* Prints the library's version and checks that a call with no port open fails as documented. */
#include <stdio.h>

#include <quelt.h>

int main(void)
{
    char version[32];
    if (MF_GetDLL_Ver(version) != STATUS_OK)
        return 1;
    if (MF_ExitComm() != ERR_PORT)
        return 2;
    printf("%s\n", version);
    return 0;
}
