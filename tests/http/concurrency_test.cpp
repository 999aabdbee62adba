// Many computers at once: saves released together from several connections
// take effect one after another, each exactly once, with one version step and
// one whole audit line per change, while sign-ins hash their passwords at the
// same time.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

TEST(ConcurrentSaves, DisjointRecordsFromManyClientsLandExactlyOnce) {
  constexpr int CLIENTS = 8, SAVES = 10, SIGNERS = 4, SIGN_INS = 2;
  Server s;
  const std::string users[] = {"admin", "telecaller1", "telecaller2", "telecaller3"};
  ASSERT_EQ(s.post_json("/api/data", Json{{"init", true}, {"data", Json{{"students", Json::array()}}}},
                        Server::as(s.admin()))
                .status,
            200);
  std::vector<std::string> cookies(CLIENTS);
  for (int c = 0; c < CLIENTS; ++c) {
    cookies[c] = c == 0 ? s.admin() : s.login(users[c % 4], c % 4 == 0 ? ADMIN_PW : TELE_PW);
    ASSERT_FALSE(cookies[c].empty());
  }
  auto id_of = [](int c, int k) { return "CC" + std::to_string(c) + "_" + std::to_string(k); };

  std::vector<std::vector<int>> versions(CLIENTS);
  std::vector<int> sign_in_status(SIGNERS * SIGN_INS, 0);
  std::latch go(CLIENTS + SIGNERS);
  std::vector<std::thread> threads;
  for (int c = 0; c < CLIENTS; ++c)
    threads.emplace_back([&, c] {
      go.arrive_and_wait();
      for (int k = 0; k < SAVES; ++k) {
        Json rec{{"id", id_of(c, k)}, {"name", "client " + std::to_string(c)}};
        Response r = s.post_json("/api/data", Json{{"ops", {{"students", {{"up", Json::array({rec})}}}}}},
                                 Server::as(cookies[c]));
        Json reply = r.status == 200 ? r.json() : Json();
        versions[c].push_back(r.status == 200 && reply["remap"].empty() ? reply["version"].get<int>() : -r.status);
      }
    });
  // Sign-ins hash outside LOCK while the saves run; they all succeed.
  for (int t = 0; t < SIGNERS; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int k = 0; k < SIGN_INS; ++k)
        sign_in_status[t * SIGN_INS + k] =
            s.post_json("/api/login", Json{{"username", "telecaller2"}, {"password", TELE_PW}}).status;
    });
  for (auto& th : threads) th.join();

  // Every save got a version of its own: they ran one after another.
  std::set<int> seen;
  for (const auto& vs : versions)
    for (int v : vs) {
      EXPECT_TRUE(v >= 2 && v <= 1 + CLIENTS * SAVES) << v;
      EXPECT_TRUE(seen.insert(v).second) << "version " << v << " given twice";
    }
  for (int st : sign_in_status) EXPECT_EQ(st, 200);

  // Every record is there exactly once, in memory and on disk.
  Response now = s.get("/api/data", Server::as(cookies[0]));
  ASSERT_EQ(now.status, 200);
  Json store = now.json();
  EXPECT_EQ(store["version"], 1 + CLIENTS * SAVES);
  std::map<std::string, int> count;
  for (const auto& rec : store["data"]["students"]) ++count[rec["id"].get<std::string>()];
  EXPECT_EQ(count.size(), static_cast<size_t>(CLIENTS * SAVES));
  for (int c = 0; c < CLIENTS; ++c)
    for (int k = 0; k < SAVES; ++k) EXPECT_EQ(count[id_of(c, k)], 1) << id_of(c, k);
  EXPECT_EQ(Json::parse(s.read("data.json"))["data"], store["data"]);

  // One whole audit line per added record, under its sender's name, and no
  // other change; concurrent appends never run into one another.
  std::map<std::string, std::string> added;  // id -> user
  int other = 0, logins = 0;
  const std::string audit = s.read("audit.jsonl");
  for (size_t a = 0, e; (e = audit.find('\n', a)) != std::string::npos; a = e + 1) {
    auto line = orv::parse_json(audit.substr(a, e - a));
    ASSERT_TRUE(line && line->is_object()) << audit.substr(a, e - a);
    if ((*line)["a"] == "login") {
      ++logins;
    } else if ((*line)["a"] == "add" && (*line)["c"] == "students") {
      EXPECT_TRUE(added.emplace((*line)["id"].get<std::string>(), (*line)["u"].get<std::string>()).second)
          << "two lines for " << (*line)["id"];
    } else {
      ++other;
    }
  }
  EXPECT_EQ(other, 0);
  EXPECT_EQ(logins, CLIENTS + SIGNERS * SIGN_INS);
  ASSERT_EQ(added.size(), static_cast<size_t>(CLIENTS * SAVES));
  for (int c = 0; c < CLIENTS; ++c)
    for (int k = 0; k < SAVES; ++k) EXPECT_EQ(added[id_of(c, k)], users[c % 4]) << id_of(c, k);
}
