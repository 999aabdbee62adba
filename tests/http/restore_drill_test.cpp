// The restore drill an office would run: a lived-in program folder is
// downloaded as an archive, the folder loses all its state (as on a new
// computer), the server starts afresh, and the archive uploaded there must
// bring back every account, the brand, the logo, every picture and the data.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

// JPEG-marked bytes that do not compress, of a size typical for the kind.
std::string picture(std::mt19937& rng, size_t size) {
  std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4);
  while (bytes.size() < size) bytes += static_cast<char>(rng() & 0xFF);
  return bytes;
}

std::map<std::string, std::string> media_files(const Server& s) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(s.dir() / "media", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    out[name] = s.read("media/" + name);
  }
  return out;
}

// The password of `user` in the seed list that a first start wrote.
std::string seed_password(const Server& s, const std::string& user) {
  std::istringstream in(s.read("seed_accounts.txt"));
  for (std::string name, pw; in >> name >> pw;)
    if (name == user) return pw;
  return "";
}

}  // namespace

TEST(RestoreDrill, ArchiveBringsBackAWipedProgramFolder) {
  Server s;
  const Headers admin = Server::as(s.admin());

  // Accounts beside the seeded ones.
  for (const auto& [user, name, role] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"priya", "प्रिया देशमुख", "user"}, {"office", "कार्यालय प्रमुख", "admin"}}) {
    ASSERT_EQ(s.post_json("/api/users",
                          Json{{"action", "save"}, {"username", user}, {"password", "Pass@" + user}, {"name", name},
                               {"role", role}},
                          admin)
                  .status,
              200);
  }
  // Students with Marathi names, their calls and fees.
  const std::vector<std::pair<std::string, std::string>> students = {
      {"st1", "आदित्य पाटील"}, {"st2", "स्नेहा कुलकर्णी"}, {"st3", "ओंकार जोशी"}, {"st4", "ज्ञानेश्वरी शिंदे"}};
  Json list = Json::array(), calls = Json::array(), fees = Json::array();
  for (const auto& [id, name] : students) {
    list.push_back(Json{{"id", id}, {"name", name}, {"course", "संगणक प्रशिक्षण"}, {"fee", 12500.5}});
    calls.push_back(Json{{"id", "f" + id}, {"student", id}, {"note", "उद्या पुन्हा फोन करा"}});
    fees.push_back(Json{{"id", "p" + id}, {"student", id}, {"amount", 2500}});
  }
  Response init = s.post_json(
      "/api/data",
      Json{{"init", true},
           {"data", Json{{"students", list}, {"followups", calls}, {"payments", fees},
                         {"settings", Json{{"instName", "ज्ञानदीप संगणक संस्था"}}}}}},
      admin);
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_EQ(s.post_json("/api/data",
                        Json{{"ops", Json{{"students", Json{{"up", Json::array({Json{{"id", "st5"},
                                                                                      {"name", "सई गायकवाड"}}})}}}}}},
                        admin)
                .status,
            200);

  // Brand, logo, and a photo, signature and seal for most students.
  ASSERT_EQ(s.post_json("/api/brand-save", Json{{"name", "ज्ञानदीप संगणक संस्था"}, {"tagline", "शिका आणि पुढे जा"}}, admin)
                .status,
            200);
  std::mt19937 rng(7);
  const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + picture(rng, 3000).substr(4);
  ASSERT_EQ(s.post("/api/logo", logo, admin).status, 200);
  const Headers clerk = Server::as(s.login("priya", "Pass@priya"));
  for (const char* id : {"st1", "st2", "st3", "st5"})
    for (const auto& [kind, size] : std::vector<std::pair<std::string, size_t>>{
             {"photo", 60000}, {"sign", 12000}, {"seal", 20000}}) {
      Response up = s.post("/api/media?sid=" + std::string(id) + "&kind=" + kind, picture(rng, size), clerk);
      ASSERT_EQ(up.status, 200) << up.body;
    }

  const std::string users = s.read("users.json"), brand = s.read("branding.json");
  const Json data = orv::parse_json(s.read("data.json"))->at("data");
  const auto media = media_files(s);
  ASSERT_EQ(media.size(), 12u);
  Response download = s.get("/api/backup-zip", admin);
  ASSERT_EQ(download.status, 200) << download.body;

  // A program folder with nothing but the executable (the console log goes
  // too, so the restart waits for the new banner): the next start seeds
  // fresh accounts with drawn passwords, as on a new computer.
  s.kill_now();
  for (const auto& entry : fs::directory_iterator(s.dir()))
    if (entry.path().filename() != s.exe_name()) fs::remove_all(entry.path());
  s.restart();
  ASSERT_FALSE(s.exists("data.json"));
  ASSERT_NE(s.read("users.json"), users);
  const std::string fresh_admin = s.login("admin", seed_password(s, "admin"));
  ASSERT_FALSE(fresh_admin.empty());

  Response restored = s.post("/api/restore-zip", download.body, Server::as(fresh_admin));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json()["media"], 12);
  EXPECT_EQ(restored.json()["users"], true);
  EXPECT_EQ(restored.json()["students"], 5);

  EXPECT_EQ(s.read("users.json"), users);
  EXPECT_EQ(s.read("branding.json"), brand);
  EXPECT_TRUE(s.read("logo.png") == logo);
  const auto back = media_files(s);
  EXPECT_EQ(back.size(), media.size());
  for (const auto& [name, bytes] : media) EXPECT_TRUE(back.count(name) && back.at(name) == bytes) << name;
  EXPECT_EQ(orv::parse_json(s.read("data.json"))->at("data"), data);

  // The old passwords work again, and the data reads as it did.
  EXPECT_FALSE(s.login("priya", "Pass@priya").empty());
  const std::string office = s.login("office", "Pass@office");
  ASSERT_FALSE(office.empty());
  EXPECT_EQ(s.get("/api/data", Server::as(office)).json()["data"]["students"][4]["name"], "सई गायकवाड");
  EXPECT_EQ(s.get("/media/st5_seal.jpg", Server::as(office)).body, media.at("st5_seal.jpg"));
}
