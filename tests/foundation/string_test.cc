#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "foundation/string.h"

TEST(String, AppendChainsStartNewTemporariesAtEmptyString) {
    StringPtr a(emptyString.append("uid = ")->append(int32_t{7}));
    StringPtr b(emptyString.append("x"));
    EXPECT_STREQ(a->cString(), "uid = 7");
    EXPECT_STREQ(b->cString(), "x");
    EXPECT_TRUE(a->isTemporary());
    EXPECT_EQ(emptyString.length(), 0);
}
