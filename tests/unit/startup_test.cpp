/*
 * Checks the start-up helpers by value: how arguments become a port and a flag, which addresses
 * are kept, and the banner lines.
 */
#include "shell/startup.h"

#include <gtest/gtest.h>

TEST(Startup, PortAndOpenFromArguments) {
  struct Case {
    std::vector<std::string> args;
    long long port;
    bool open;
  };
  // The first all-digit argument sets the port, so 7000 beats 9000, while "-1" and "80a" leave
  // 8080.
  const Case cases[] = {
      {{}, 8080, false},
      {{"abc", "7000", "9000"}, 7000, false},
      {{"9090", "--open"}, 9090, true},
      {{"--open"}, 8080, true},
      {{"--OPEN", "-1", "80a"}, 8080, false},
      {{"70000"}, 70000, false},
  };
  for (const auto& c : cases) {
    auto s = orv::parse_args(c.args);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.open, c.open);
  }
  // Overlong digits must stay out of range, not wrap to a usable port.
  EXPECT_GT(orv::parse_args({"99999999999999999999999"}).port, 65535);
}

TEST(Startup, UsableAddressesDropLoopbackAndLinkLocalAndSortAsText) {
  EXPECT_EQ(orv::usable_addresses({"127.0.1.1", "169.254.3.4", "127.0.0.1"}), std::vector<std::string>{});
  // Text order puts .10 before .9; the duplicate is dropped.
  EXPECT_EQ(orv::usable_addresses({"192.168.1.9", "192.168.1.10", "192.168.1.9", "10.0.0.2"}),
            (std::vector<std::string>{"10.0.0.2", "192.168.1.10", "192.168.1.9"}));
}

TEST(Startup, BannerListsEveryAddress) {
  auto lines = orv::banner_lines(8080, {"192.168.1.10", "192.168.1.9"});
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[5], "  इतर कॉम्प्युटरवर:  http://192.168.1.10:8080/");
  EXPECT_EQ(lines[6], "  इतर कॉम्प्युटरवर:  http://192.168.1.9:8080/");
  // Without addresses the two address lines go, 12 becoming 10.
  EXPECT_EQ(orv::banner_lines(8080, {}).size(), 10u);
}
