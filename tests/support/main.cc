#include <gtest/gtest.h>

#include "host/standin/Standin.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    standin::InstallHostServices();
    int rc = RUN_ALL_TESTS();
    standin::RemoveHostServices();
    return rc;
}
