/*
 * Passes once it is compiled, linked and run; no server is started.
 */
#include <gtest/gtest.h>
TEST(HttpPlaceholder, Builds) { SUCCEED(); }
