/* Prints the library's version and checks that calls with no port fail as documented, through both APIs. */
#include <stdio.h>

#include <quelt.h>

int main(void)
{
    char version[32];
    if (MF_GetDLL_Ver(version) != STATUS_OK)
        return 1;
    if (MF_ExitComm() != ERR_PORT)
        return 2;
    quelt_link *link = NULL;
    if (quelt_open("/nonexistent/port", 9600, &link) != ERR_PORT || link != NULL)
        return 3;
    printf("%s\n", version);
    return 0;
}
