/* Prints the library's version and checks that calls with no port fail as documented, through both APIs, and
 * that the card engine answers a null link with its own status. */
#include <stdio.h>
#include <string.h>

#include <quelt.h>
#include <quelt_card.h>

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
    quelt_card_session *session = NULL;
    if (quelt_card_begin(NULL, 0, &session) != QUELT_CARD_ERR_NULL || session != NULL)
        return 4;
    if (strcmp(quelt_card_status_name(QUELT_CARD_ERR_NO_KEY), "QUELT_CARD_ERR_NO_KEY") != 0)
        return 5;
    printf("%s\n", version);
    return 0;
}
