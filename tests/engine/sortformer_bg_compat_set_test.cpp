// The multitalker compatibility switch is latched once per process: set with
// an empty value it is on, and unsetting it later changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "arch/sortformer/sortformer.h"

TEST(SortformerBgCompat, EmptyValueTurnsItOnForTheProcess) {
    ASSERT_EQ(setenv("TALVO_MULTITALKER_REF_BG_COMPAT", "", 1), 0);
    EXPECT_TRUE(talvo::read_multitalker_ref_bg_compat());
    ASSERT_EQ(unsetenv("TALVO_MULTITALKER_REF_BG_COMPAT"), 0);
    EXPECT_TRUE(talvo::read_multitalker_ref_bg_compat());
}
