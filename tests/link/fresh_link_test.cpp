// Before any MF_InitComm: the link is on the serial path with no port. A program of its own, so that nothing
// has touched the link yet.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "quelt.h"

TEST(FreshLink, NothingIsOpenBeforeInitComm)
{
    char version[32] = {};
    EXPECT_EQ(MF_GetDLL_Ver(version), STATUS_OK);
    EXPECT_STREQ(version, "QUELT API v1.0");
    EXPECT_EQ(MF_ExitComm(), ERR_PORT);
    EXPECT_EQ(MF_SetRecvTimeout(100), ERR_PORT);
    unsigned char uid[4] = {1, 2, 3, 4};
    EXPECT_EQ(MF_Anticoll(0, uid), ERR_COMM);
    EXPECT_EQ(uid[0], 1);
    // Descriptor 0 is a valid descriptor, never the null port: it must survive all of the above.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}
