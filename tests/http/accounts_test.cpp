// Accounts, sign-in, sessions and the throttle, against the real binary.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string_view>
#include <thread>

using namespace orvtest;

namespace {

Json users_op(const Server& s, const Json& body) { return s.post_json("/api/users", body, Server::as(s.admin())).json(); }

int users_status(const Server& s, const Json& body) {
  return s.post_json("/api/users", body, Server::as(s.admin())).status;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Accounts, FirstStartSeedsFromTheSeedListOnce) {
  Server s;
  const std::string line = "  users.json तयार केली (सुरुवातीचे ID व पासवर्ड README मध्ये आहेत).";
  EXPECT_EQ(count(s.output(), line), 1u);
  Json file = *orv::parse_json(s.read("users.json"));
  std::vector<std::string> names;
  for (auto it = file.begin(); it != file.end(); ++it) {
    names.push_back(it.key());
    std::vector<std::string> members;
    for (auto m = it->begin(); m != it->end(); ++m) members.push_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"name", "role", "salt", "hash", "created"}));
    EXPECT_EQ((*it)["salt"].get<std::string>().size(), 32u);
    EXPECT_EQ((*it)["hash"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "telecaller1", "telecaller2", "telecaller3"}));
  EXPECT_EQ(file["admin"]["name"], "प्रशासक (Admin)");
  EXPECT_EQ(s.read("users.json").find(ADMIN_PW), std::string::npos);
  EXPECT_EQ(s.output().find(ADMIN_PW), std::string::npos);  // passwords never reach the console
  EXPECT_FALSE(s.admin().empty());

  s.restart();
  EXPECT_EQ(count(s.output(), line), 1u);  // the second start prints nothing new
}

TEST(Accounts, MissingSeedListGetsStrongRandomPasswordsInAnOwnerOnlyFile) {
  Server::Options o;
  o.files[SEED_FILE_NAME] = "";  // no seed list
  Server s(o);
  std::string seed = s.read(SEED_FILE_NAME);
  std::istringstream in(seed);
  std::string user, pw;
  std::set<std::string> seen;
  int n = 0;
  while (in >> user >> pw) {
    ++n;
    // Three groups of five from the 31 unambiguous letters and digits.
    ASSERT_EQ(pw.size(), 17u) << pw;
    for (size_t i = 0; i < pw.size(); ++i) {
      if (i == 5 || i == 11)
        EXPECT_EQ(pw[i], '-') << pw;
      else
        EXPECT_NE(std::string_view("23456789abcdefghjkmnpqrstuvwxyz").find(pw[i]), std::string_view::npos) << pw;
    }
    seen.insert(pw);
    EXPECT_FALSE(s.login(user, pw).empty()) << user;
    EXPECT_EQ(s.output().find(pw), std::string::npos);
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(seen.size(), 4u);
  // Owner-only modes are POSIX's: on Windows the file takes its folder's permissions.
  if (!windows_host()) {
    struct stat st {};
    ASSERT_EQ(::stat((s.dir() / SEED_FILE_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(Accounts, SeedListOfTheOperatorIsTakenAsItStands) {
  // Weak or odd passwords are the operator's choice; only the missing one is drawn.
  Server::Options o;
  o.files[SEED_FILE_NAME] = "admin Kamal@4821\ntelecaller1 a b c\ntelecaller2 secret\n";
  Server s(o);
  EXPECT_FALSE(s.login("admin", "Kamal@4821").empty());
  EXPECT_FALSE(s.login("telecaller1", "a b c").empty());
  EXPECT_FALSE(s.login("telecaller2", "secret").empty());
  const std::string seed = s.read(SEED_FILE_NAME);
  EXPECT_EQ(seed.rfind(host_lines("admin Kamal@4821\ntelecaller1 a b c\ntelecaller2 secret\ntelecaller3 "), 0), 0u)
      << seed;
}

TEST(Accounts, SeedListSavedByNotepadIsTakenAsItStands) {
  // Notepad writes a UTF-8 byte-order mark and CR LF line ends.
  const std::string seed =
      "\xEF\xBB\xBF" "admin Kamal@4821\r\ntelecaller1 Surya@0937\r\ntelecaller2 Megh@5520\r\ntelecaller3 Tara@1184\r\n";
  Server::Options o;
  o.files[SEED_FILE_NAME] = seed;
  Server s(o);
  for (const auto& [user, pw] : std::vector<std::pair<std::string, std::string>>{
           {"admin", "Kamal@4821"}, {"telecaller1", "Surya@0937"}, {"telecaller2", "Megh@5520"}, {"telecaller3", "Tara@1184"}})
    EXPECT_FALSE(s.login(user, pw).empty()) << user;
  EXPECT_EQ(s.read(SEED_FILE_NAME), seed);  // nothing drawn: the operator's file stays as it was
}

TEST(Accounts, UnusableUsersFileIsNeverOverwritten) {
  for (const std::string bad : {"{not json", "[1, 2]", "\xEF\xBB\xBF{}"}) {
    Server::Options o;
    o.files["users.json"] = bad;
    o.wait_ready = false;
    Server s(o);
    auto st = s.wait_exit(10);
    ASSERT_TRUE(st.has_value());
    EXPECT_NE(*st, 0);
    EXPECT_NE(s.output().find("users.json"), std::string::npos);
    EXPECT_EQ(s.read("users.json"), bad);
  }
  Server::Options o;
  o.files["users.json"] = "{}";  // an empty table is seeded like a missing file
  Server s(o);
  EXPECT_FALSE(s.admin().empty());
}

TEST(Accounts, AccountRulesAndRefusalCodesInOrder) {
  Server s;
  struct Case {
    Json body;
    int status;
    const char* error;
  };
  const std::string long_name(61, 'n');
  const Case cases[] = {
      {{{"action", "save"}, {"username", "ab"}, {"password", "secret1"}}, 400, "username"},
      {{{"action", "save"}, {"username", std::string(31, 'a')}, {"password", "secret1"}}, 400, "username"},
      {{{"action", "save"}, {"username", "a b c"}, {"password", "secret1"}}, 400, "username"},
      {{{"action", "save"}, {"username", "newbie"}, {"password", "12345"}}, 400, "short"},
      {{{"action", "save"}, {"username", "newbie"}}, 400, "short"},
      {{{"action", "save"}, {"username", "admin"}, {"role", "user"}, {"password", "123"}}, 400, "short"},
      {{{"action", "save"}, {"username", "admin"}, {"role", "user"}}, 400, "self"},
      {{{"action", "delete"}, {"username", " Admin "}}, 400, "self"},
      {{{"action", "rename"}}, 400, "action"},
      {{{"username", "x"}}, 400, "action"},
  };
  std::string before = s.read("users.json");
  for (const auto& c : cases) {
    Response r = s.post_json("/api/users", c.body, Server::as(s.admin()));
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.json()["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(s.read("users.json"), before);  // refusals change nothing

  // Trimmed and lower-cased; six Devanagari letters are six characters.
  Json list = users_op(s, {{"action", "save"}, {"username", "  NewBie "}, {"name", " " + long_name + " "},
                           {"password", "नमस्तेजी"}, {"role", "admin"}});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list[0]["username"], "admin");
  Json newbie;
  for (const auto& u : list)
    if (u["username"] == "newbie") newbie = u;
  EXPECT_EQ(newbie["name"], std::string(60, 'n'));
  EXPECT_EQ(newbie["role"], "admin");
  EXPECT_EQ(newbie.size(), 3u);  // salt, hash and created never leave
  EXPECT_FALSE(s.login("newbie", "नमस्तेजी").empty());

  // A save without password keeps it; without role makes an ordinary user;
  // a blank name becomes the user name.
  users_op(s, {{"action", "save"}, {"username", "newbie"}, {"name", "   "}});
  Json rec = (*orv::parse_json(s.read("users.json")))["newbie"];
  EXPECT_EQ(rec["name"], "newbie");
  EXPECT_EQ(rec["role"], "user");
  EXPECT_EQ(rec.begin().key(), "created");
  EXPECT_FALSE(s.login("newbie", "नमस्तेजी").empty());
  EXPECT_EQ(s.get("/api/users", Server::as(s.user())).status, 403);

  // Deleting a name without an account is no error.
  EXPECT_EQ(users_status(s, {{"action", "delete"}, {"username", "nobody"}}), 200);
}

TEST(Accounts, ExtraMembersSurviveRewrites) {
  Server s;
  Json file = *orv::parse_json(s.read("users.json"));
  file["telecaller2"]["phone"] = "98220";
  s.kill_now();
  s.write("users.json", file_form(file));
  s.restart();
  users_op(s, {{"action", "save"}, {"username", "telecaller2"}, {"name", "T2"}});
  EXPECT_EQ((*orv::parse_json(s.read("users.json")))["telecaller2"]["phone"], "98220");
}

TEST(Accounts, DeletingAnAccountEndsItsSessionsAtOnce) {
  Server s;
  std::string a = s.user(), b = s.login("telecaller1", TELE_PW);
  EXPECT_EQ(s.get("/api/me", Server::as(b)).status, 200);
  EXPECT_EQ(users_status(s, {{"action", "delete"}, {"username", "telecaller1"}}), 200);
  EXPECT_EQ(s.get("/api/me", Server::as(a)).status, 401);
  EXPECT_EQ(s.get("/api/me", Server::as(b)).status, 401);
}

TEST(Accounts, PasswordChange) {
  Server s;
  auto change = [&](const Json& body) { return s.post_json("/api/password", body, Server::as(s.user())); };
  EXPECT_EQ(change({{"old", "wrong"}, {"new", "1"}}).json()["error"], "oldpw");  // oldpw even when new is short
  EXPECT_EQ(change({{"old", TELE_PW}, {"new", "12345"}}).json()["error"], "short");
  Response ok = change({{"old", TELE_PW}, {"new", "नवीनपासवर्ड"}});
  EXPECT_EQ(ok.body, "{\"ok\": true}");
  EXPECT_EQ(s.get("/api/me", Server::as(s.user())).status, 200);  // sessions stay
  EXPECT_TRUE(s.login("telecaller1", TELE_PW).empty());
  EXPECT_FALSE(s.login("telecaller1", "नवीनपासवर्ड").empty());
}

TEST(Sessions, SignInCookieMeAndSignOut) {
  Server s;
  Response r = s.post_json("/api/login", {{"username", "  TeleCaller1 "}, {"password", TELE_PW}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"username\": \"telecaller1\", \"name\": \"टेलिकॉलर 1\", \"role\": \"user\"}");
  std::string cookie = r.header("Set-Cookie");
  ASSERT_EQ(cookie.size(), std::string("zelm_sid=; Path=/; HttpOnly; SameSite=Strict").size() + 43);
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict"));
  std::string token = cookie.substr(0, cookie.find(';'));
  EXPECT_TRUE(s.wait_output("] login: telecaller1 (127.0.0.1)"));  // the printer thread writes it soon after
  EXPECT_NE(s.read("audit.jsonl").find(R"({"a": "login", "c": "user", "id": "telecaller1", "n": "टेलिकॉलर 1", "t": )"),
            std::string::npos);

  // The cookie is found wherever it stands among others.
  EXPECT_EQ(s.get("/api/me", {{"Cookie", "a=1; " + token + "; b=2"}}).json()["username"], "telecaller1");
  std::string other = s.login("telecaller1", TELE_PW);
  Response out = s.post("/api/logout", "", Server::as(token));
  EXPECT_EQ(out.body, "{\"ok\": true}");
  EXPECT_EQ(out.header("Set-Cookie"), "zelm_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(s.get("/api/me", Server::as(token)).status, 401);
  EXPECT_EQ(s.get("/api/me", Server::as(other)).status, 200);  // the other browser stays signed in
  EXPECT_FALSE(s.post("/api/logout", "").has_header("Set-Cookie"));

  // After a restart everyone signs in again.
  s.restart();
  EXPECT_EQ(s.get("/api/me", Server::as(other)).status, 401);
}

TEST(Sessions, SignedInStaticRules) {
  Server::Options o;
  o.files["index.html"] = "<main>";
  o.files["login.html"] = "<login>";
  o.files["app.js"] = "js";
  Server s(o);
  auto h = Server::as(s.user());
  EXPECT_EQ(s.get("/", h).header("Location"), "/index.html");
  EXPECT_EQ(s.get("/login.html", h).header("Location"), "/index.html");
  EXPECT_EQ(s.get("/index.html", h).body, "<main>");
  EXPECT_EQ(s.get("/app.js", h).body, "js");
  Response head = s.request("HEAD", "/index.html", "", h);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "6");
  EXPECT_EQ(s.get("/api/other", h).body, "{\"error\": \"not found\"}");
  EXPECT_EQ(s.get("/api/login", h).status, 404);
  // Role checks: the method test comes first for brand-save and logo only.
  EXPECT_EQ(s.get("/api/restore", h).json()["error"], "admin");
  EXPECT_EQ(s.get("/api/restore", Server::as(s.admin())).json()["error"], "method");
  EXPECT_EQ(s.get("/api/logo", Server::as(s.admin())).json()["error"], "not found");
  EXPECT_EQ(s.get("/api/logo", h).json()["error"], "not found");
}

TEST(Sessions, ThrottlePerAddressAndBadBodies) {
  Server s;
  auto attempt = [&](const std::string& body) { return s.post("/api/login", body); };
  // Unparsable and empty bodies count as failures like wrong passwords.
  EXPECT_EQ(attempt("not json").json()["error"], "bad");
  EXPECT_EQ(attempt("").json()["error"], "bad");
  EXPECT_EQ(attempt(R"({"username": 5, "password": null})").json()["error"], "bad");
  EXPECT_EQ(attempt(R"({"username": "nobody", "password": "x"})").json()["error"], "bad");
  Response fifth = attempt(R"({"username": "admin", "password": "x"})");
  EXPECT_EQ(fifth.status, 401);
  Response blocked = s.post_json("/api/login", {{"username", "admin"}, {"password", ADMIN_PW}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "{\"error\": \"wait\", \"seconds\": 60}");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(s.post_json("/api/login", {{"username", "admin"}}).json()["seconds"], 59);
  EXPECT_TRUE(s.wait_output("चुकीचा login प्रयत्न: \"nobody\" (127.0.0.1)"));

  // After the block the next attempt is verified again.
  std::this_thread::sleep_for(std::chrono::seconds(59));
  EXPECT_EQ(s.post_json("/api/login", {{"username", "admin"}, {"password", ADMIN_PW}}).status, 200);
}

TEST(Sessions, FourFailuresThenSuccessResetTheCount) {
  Server s;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.post_json("/api/login", {{"username", "admin"}, {"password", "no"}}).status, 401);
    EXPECT_EQ(s.post_json("/api/login", {{"username", "admin"}, {"password", ADMIN_PW}}).status, 200);
  }
  // A console line never carries raw control characters from a request.
  s.post_json("/api/login", {{"username", "evil\r\n  [forged] login: admin"}, {"password", "x"}});
  EXPECT_TRUE(s.wait_output("evil\\x0d\\x0a"));
  EXPECT_EQ(s.output().find("evil\r\n"), std::string::npos);
  // Nor more than 200 characters of a request's text: a 15 MB user name is cut.
  std::string huge;
  for (int i = 0; i < 5000000; ++i) huge += "\u0928";  // न
  EXPECT_EQ(s.post_json("/api/login", {{"username", huge}, {"password", "x"}}).status, 401);
  EXPECT_TRUE(s.wait_output("प्रयत्न: \"" + huge.substr(0, 600) + "\u2026\" (127.0.0.1)"));
  EXPECT_LT(s.output().size(), 10000u);
}

// Full lower-casing of sign-in names: U+0130 becomes "i" and a combining dot,
// so "ADMİN" names no account, while "ADMIN" is the administrator.
TEST(Sessions, SignInNamesAreLowerCasedInFull) {
  Server s;
  EXPECT_EQ(s.post_json("/api/login", {{"username", "ADMİN"}, {"password", ADMIN_PW}}).status, 401);
  EXPECT_TRUE(s.wait_output("चुकीचा login प्रयत्न: \"admi\u0307n\" (127.0.0.1)"));
  EXPECT_EQ(s.post_json("/api/login", {{"username", "ADMIN"}, {"password", ADMIN_PW}}).status, 200);
  // An account save lower-cases the same way: the name is then not a valid one.
  EXPECT_EQ(s.post_json("/api/users", {{"action", "save"}, {"username", "TELECALLERİ"}, {"password", "secret1"}},
                        Server::as(s.admin()))
                .json()["error"],
            "username");
}

// A users.json holding a lone surrogate (as a \u escape) starts the server;
// the text is kept and written back as the same escape in lower case.
TEST(Accounts, UsersFileWithALoneSurrogateIsUsedAndKept) {
  std::string users;
  {
    Server first;
    users = first.read("users.json");
  }
  const std::string seeded = "\"प्रशासक (Admin)\"";
  ASSERT_NE(users.find(seeded), std::string::npos);
  users.replace(users.find(seeded), seeded.size(), "\"Cut \\uD83D\"");
  Server::Options o;
  o.files["users.json"] = users;
  Server s(o);
  Response me = s.get("/api/me", Server::as(s.admin()));
  EXPECT_EQ(me.body, R"({"username": "admin", "name": "Cut \ud83d", "role": "admin"})");
  ASSERT_EQ(s.post_json("/api/users", {{"action", "delete"}, {"username", "telecaller3"}}, Server::as(s.admin())).status,
            200);
  const std::string written = s.read("users.json");
  EXPECT_NE(written.find("\"name\": \"Cut \\ud83d\""), std::string::npos);
  EXPECT_TRUE(orv::parse_json(written).has_value());
}
