// The multitalker compatibility switch is off when the variable does not
// exist at the first call, and stays off when it appears later.
#include <gtest/gtest.h>

#include <cstdlib>

#include "arch/sortformer/sortformer.h"

TEST(SortformerBgCompat, UnsetIsOffForTheProcess) {
    ASSERT_EQ(unsetenv("TALVO_MULTITALKER_REF_BG_COMPAT"), 0);
    EXPECT_FALSE(talvo::read_multitalker_ref_bg_compat());
    ASSERT_EQ(setenv("TALVO_MULTITALKER_REF_BG_COMPAT", "1", 1), 0);
    EXPECT_FALSE(talvo::read_multitalker_ref_bg_compat());
    unsetenv("TALVO_MULTITALKER_REF_BG_COMPAT");
}
