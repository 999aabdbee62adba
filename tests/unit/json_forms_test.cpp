#include "store/json.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { EXPECT_TRUE(orv::parse_json("{}").has_value()); }
