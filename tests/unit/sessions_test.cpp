#include "accounts/passwords.h"
#include "accounts/seed_list.h"
#include "accounts/sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

orv::Request with_cookie(const std::string& cookie) {
  orv::Request r;
  r.fields.emplace_back("Cookie", cookie);
  return r;
}

}  // namespace

TEST(SessionClock, SlidingExpiryAndStaleTokens) {
  orv::App app(std::filesystem::temp_directory_path());
  double now = 1000;
  app.clock = [&] { return now; };
  app.USERS["u1"] = orv::Json{{"role", "user"}};
  app.SESSIONS["tok"] = orv::Session{"u1", now + 43200};

  now += 43200;  // an expiry equal to now is still valid, and it slides
  ASSERT_TRUE(orv::session(app, with_cookie("zelm_sid=tok")));
  EXPECT_EQ(app.SESSIONS["tok"].expiry, now + 43200);
  now += 43200.5;  // left alone for more than 12 hours
  EXPECT_FALSE(orv::session(app, with_cookie("zelm_sid=tok")));
  EXPECT_FALSE(app.SESSIONS.count("tok"));

  // A session whose account has gone is removed at its next use.
  app.SESSIONS["t2"] = orv::Session{"gone", now + 100};
  EXPECT_FALSE(orv::session(app, with_cookie("x=1; zelm_sid=t2")));
  EXPECT_FALSE(app.SESSIONS.count("t2"));

  // Token search: the first "zelm_sid=" followed by token characters.
  app.SESSIONS["ok-_9"] = orv::Session{"u1", now + 100};
  EXPECT_TRUE(orv::session(app, with_cookie("zelm_sid=; zelm_sid=ok-_9")));
  EXPECT_FALSE(orv::session(app, with_cookie("zelm_sid= ok-_9")));
}

TEST(Passwords, HashAndCheck) {
  auto [salt, hash] = orv::hash_pw("secret1");
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(hash.size(), 64u);
  orv::Json rec{{"salt", salt}, {"hash", hash}};
  EXPECT_TRUE(orv::check_pw("secret1", rec));
  EXPECT_FALSE(orv::check_pw("Secret1", rec));
  EXPECT_FALSE(orv::check_pw("secret1 ", rec));  // taken exactly as sent
  // Known vector: the same salt gives the same hash.
  EXPECT_EQ(orv::hash_pw("secret1", salt).second, hash);
  for (const orv::Json& bad : {orv::Json{{"hash", hash}}, orv::Json{{"salt", "zz"}, {"hash", hash}},
                               orv::Json{{"salt", ""}, {"hash", hash}}, orv::Json{{"salt", salt}}, orv::Json()})
    EXPECT_FALSE(orv::check_pw("secret1", bad));
}

// Wrong passwords sent all at once from one address get five answers between
// them, as one after another would; the others get the block's answer. Right
// ones sent at once are all signed in.
TEST(SignInThrottle, AttemptsSentAtOnceShareTheFiveGuesses) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orv_throttle_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  orv::App app(dir);
  auto [salt, hash] = orv::hash_pw("secret1");
  app.USERS["u1"] = orv::Json{{"role", "user"}, {"salt", salt}, {"hash", hash}};
  auto at_once = [&](const char* body, const char* addr) {
    std::map<int, int> statuses;
    std::mutex m;
    std::vector<std::thread> attempts;
    for (int i = 0; i < 12; ++i)
      attempts.emplace_back([&] {
        orv::Request req;
        req.peer_ip = addr;
        req.read_body = [body](size_t) { return std::string(body); };
        int status = orv::api_login(app, req, {}).status;
        std::lock_guard<std::mutex> g(m);
        ++statuses[status];
      });
    for (auto& t : attempts) t.join();
    return statuses;
  };
  EXPECT_EQ(at_once(R"({"username": "u1", "password": "wrong"})", "10.0.0.9"),
            (std::map<int, int>{{401, 5}, {429, 7}}));
  EXPECT_EQ(at_once(R"({"username": "u1", "password": "secret1"})", "10.0.0.10"), (std::map<int, int>{{200, 12}}));
  std::filesystem::remove_all(dir);
}

// A sign-in sweeps out the sessions that have expired, used or not.
TEST(SignIn, SweepsExpiredSessions) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orv_signin_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  orv::App app(dir);
  double now = 5000;
  app.clock = [&] { return now; };
  auto [salt, hash] = orv::hash_pw("secret1");
  app.USERS["u1"] = orv::Json{{"role", "user"}, {"salt", salt}, {"hash", hash}};
  app.SESSIONS["stale"] = orv::Session{"u1", now - 1};
  app.SESSIONS["live"] = orv::Session{"u1", now + 100};
  orv::Request req;
  req.peer_ip = "10.0.0.8";
  req.read_body = [](size_t) { return std::string(R"({"username": "u1", "password": "secret1"})"); };
  EXPECT_EQ(orv::api_login(app, req, {}).status, 200);
  EXPECT_FALSE(app.SESSIONS.count("stale"));
  EXPECT_TRUE(app.SESSIONS.count("live"));
  EXPECT_EQ(app.SESSIONS.size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(SeedPasswords, DrawnUniformlyFromTheWholeAlphabet) {
  // 2000 draws of 15 symbols: every symbol of the alphabet turns up at every
  // position (a draw that favoured some, or used a few words, would not),
  // and no password repeats.
  std::set<std::string> seen;
  std::vector<std::set<char>> at(17);
  for (int i = 0; i < 2000; ++i) {
    const std::string pw = orv::random_seed_password();
    ASSERT_EQ(pw.size(), 17u) << pw;
    seen.insert(pw);
    for (size_t k = 0; k < pw.size(); ++k) at[k].insert(pw[k]);
  }
  EXPECT_EQ(seen.size(), 2000u);
  const std::set<char> alphabet(orv::SEED_ALPHABET.begin(), orv::SEED_ALPHABET.end());
  for (size_t k = 0; k < at.size(); ++k)
    EXPECT_EQ(at[k], (k == 5 || k == 11) ? std::set<char>{'-'} : alphabet) << "position " << k;
}
