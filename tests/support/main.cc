#include <gtest/gtest.h>

#include "host/standin/Standin.h"

#if defined(__SANITIZE_THREAD__)
#include "TsanSuppressions.h"

// The one list of suppressions (support/tsan.supp), read by the runtime at
// start-up in every test program.
extern "C" const char* __tsan_default_suppressions()
{
    return kTsanSuppressions;
}
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    standin::InstallHostServices();
    int rc = RUN_ALL_TESTS();
    standin::RemoveHostServices();
    return rc;
}
