// Open descriptors: the server raises its soft limit of open files to the
// hard limit at start, and when accept still runs out of descriptors it
// neither spins nor stops accepting once they come back.
#include "support/harness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

// "Max open files" of process `pid`: {soft, hard} as /proc shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Seconds of processor time that process `pid` has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(Descriptors, SoftLimitRaisedAtStartAndAcceptRecoversWhenTheyRunOut) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 1024) GTEST_SKIP() << "the hard limit of open files is " << mine.rlim_max << ", not above 1024";
  // The server starts with the usual soft limit of 1024 under a higher hard one.
  rlimit low = mine;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Server s;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  const auto [soft, hard] = open_file_limits(s.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");

  // Now let it run out: 64 descriptors and 100 idle clients.
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_before = cpu_seconds(s.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A loop retrying accept at once would burn the whole two seconds.
  EXPECT_LT(cpu_seconds(s.pid()) - cpu_before, 0.5);
  for (int fd : idle) ::close(fd);

  // Descriptors come back as the idle connections close: a new client is served.
  Response r = s.get("/api/version");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(s.running());
}
