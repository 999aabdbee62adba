// The cryptographic primitives of the platform layer, on whichever host the
// tests were built for: OpenSSL's on Linux, the system's CNG on Windows.
#include "accounts/passwords.h"
#include "base/platform.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string hex(const std::string& bytes) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

}  // namespace

// Published PBKDF2-HMAC-SHA-256 vectors, among them inputs with NUL bytes
// and an output longer than one SHA-256 block.
TEST(Crypto, Pbkdf2MatchesPublishedVectors) {
  using namespace std::string_literals;
  struct Case {
    std::string password, salt;
    int iterations;
    size_t length;
    const char* expected;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {"pass\0word"s, "sa\0lt"s, 4096, 16, "89b69d0516f829893c696226650a8687"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.password.size() << "-byte password, " << c.iterations << " rounds");
    EXPECT_EQ(hex(orv::platform::pbkdf2_sha256(c.password, c.salt, c.iterations, c.length)), c.expected);
  }
}

// Stored records from each build of the server: each build must accept
// both, or an institute moving its folder between hosts is locked out.
TEST(Crypto, HashesWrittenByEitherBuildCheckOnBoth) {
  struct Case {
    const char* build;
    const char* password;
    const char* salt;
    const char* hash;
  };
  const Case cases[] = {
      {"linux", "Admin@2468", "8194f788b40aee02dcacdfc5a7834fe7",
       "aec8aa4912bbfa0b2d6b7897f8480bd71c879a68aa14a3ef0d7bc10f14280486"},
      {"windows", "Tele@1357", "84de56fc3e5183cb6f1c6d47a22c4117",
       "b54ae9b465256cbd7592c8e6da9377c432cb08549773f13f8617af91345c338d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    orv::Json record{{"salt", c.salt}, {"hash", c.hash}};
    EXPECT_TRUE(orv::check_pw(c.password, record));
    EXPECT_FALSE(orv::check_pw(std::string(c.password) + "x", record));
    EXPECT_EQ(orv::hash_pw(c.password, c.salt).second, c.hash);
  }
}

TEST(Crypto, RandomBytesAndConstantTimeComparison) {
  EXPECT_EQ(orv::platform::random_bytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string r = orv::platform::random_bytes(16);
    ASSERT_EQ(r.size(), 16u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 8u) << "random draws repeat";

  using orv::platform::equal_constant_time;
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("abc", "bbc"));
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}
