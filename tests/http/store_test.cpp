// The shared data end to end: the whole-data read, the version poll, both
// forms of the save, their refusals, and data.json as the server leaves it.
#include "support/harness.h"
#include "support/test_support.h"

#include "base/text.h"
#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

const std::string EXCEL = R"("excel": {"ok": true, "msg": "", "at": ""})";
const std::string INITIAL = R"({"version": 1, "students": [], "followups": [], "courses": [], "counsellors": []})";
const std::string DENIED = " ने काढण्याचा प्रयत्न केला (परवानगी नाही): ";

// The server's store as GET /api/data shows it.
Json stored(const Server& s) {
  Response r = s.get("/api/data", Server::as(s.admin()));
  EXPECT_EQ(r.status, 200);
  return r.json();
}

// The audit lines that saves wrote (sign-ins write lines of their own).
std::vector<Json> save_audit(const Server& s) {
  return testsupport::audit_entries(s.read("audit.jsonl"), [](const Json& e) { return e.value("a", "") != "login"; });
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A server whose store holds a student and its fee receipt.
const Json SEED = Json::parse(R"({"students": [{"id": "S1", "name": "अमित", "mobile": "1"}],
                                  "payments": [{"id": "P1", "studentId": "S1", "amount": 500, "date": "d"}]})");

void hand_over(const Server& s, const Json& data) {
  Response r = s.post_json("/api/data", Json{{"init", true}, {"data", data}}, Server::as(s.admin()));
  ASSERT_EQ(r.status, 200) << r.body;
}

// Payments come before students in the text, but students are processed first.
const Json ADD_AND_DELETE = Json::parse(R"({"ops": {
    "payments": {"del": ["P1"]},
    "students": {"up": [{"id": "S2", "name": "नवीन", "mobile": "2", "_new": true}], "del": ["S1"]}}})");

}  // namespace

TEST(StoreHttp, FirstStartHasNoDataAndWritesNoFile) {
  Server s;
  const Headers me = Server::as(s.user());
  Response d = s.get("/api/data", me);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"version": 0, "data": null, "excelVersion": 0, )" + EXCEL + "}");
  EXPECT_EQ(d.header("Content-Type"), "application/json; charset=utf-8");
  for (const char* m : {"GET", "POST"}) {
    Response v = s.request(m, "/api/version", "", me);
    EXPECT_EQ(v.status, 200) << m;
    EXPECT_EQ(v.body, R"({"version": 0, "excelVersion": 0, )" + EXCEL + "}") << m;
  }
  EXPECT_EQ(s.get("/api/data").status, 401);
  EXPECT_FALSE(s.exists("data.json"));
  s.restart();
  EXPECT_FALSE(s.exists("data.json"));
}

TEST(StoreHttp, HandOverOnceThenRefusedWithTheCurrentState) {
  Server s;
  const Json data = Json::parse(R"({"students": [{"id": "S1", "name": "अ"}], "settings": {}})");
  Response r = s.post_json("/api/data", Json{{"init", true}, {"version", 42}, {"data", data}}, Server::as(s.user()));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string data_text = R"({"students": [{"id": "S1", "name": "अ"}], "settings": {}})";
  EXPECT_EQ(r.body, R"({"version": 1, "data": )" + data_text + R"(, "remap": {}, "excelVersion": 0, )" + EXCEL + "}");

  // The file: the whole store in file form, savedBy and savedAt after data.
  const std::string file = s.read("data.json");
  const std::string saved_at = Json::parse(file).value("savedAt", "");
  ASSERT_EQ(saved_at.size(), 19u) << file;
  EXPECT_EQ(file, host_lines("{\n \"version\": 1,\n \"excelVersion\": 0,\n \"data\": {\n  \"students\": [\n   {\n"
                             "    \"id\": \"S1\",\n    \"name\": \"अ\"\n   }\n  ],\n  \"settings\": {}\n },\n"
                             " \"savedBy\": \"telecaller1\",\n \"savedAt\": \"" + saved_at + "\"\n}"));
  EXPECT_TRUE(save_audit(s).empty());

  // Any later hand-over, even of the same data, gets the current state and
  // changes nothing.
  for (const Json& again : {Json{{"init", true}, {"data", data}}, Json{{"init", "x"}, {"ops", Json::object()}},
                            Json{{"init", true}, {"data", Json::array({1})}}}) {
    Response refused = s.post_json("/api/data", again, Server::as(s.admin()));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"version": 1, "data": )" + data_text + "}");
  }
  EXPECT_EQ(s.read("data.json"), file);

  // The store survives a restart as it was written.
  s.restart();
  EXPECT_EQ(s.get("/api/data", Server::as(s.login("admin", ADMIN_PW))).body,
            R"({"version": 1, "data": )" + data_text + R"(, "excelVersion": 0, )" + EXCEL + "}");
}

TEST(StoreHttp, HandOverDataThatIsNotSetOrNotAnObject) {
  // Not an object: refused; the store still takes a hand-over afterwards.
  for (const char* bad : {"[1]", "\"text\"", "5", "true"}) {
    Server s;
    Response r = s.post("/api/data", std::string(R"({"init": true, "data": )") + bad + "}", Server::as(s.admin()));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error": "data"})") << bad;
    EXPECT_FALSE(s.exists("data.json")) << bad;
    EXPECT_EQ(stored(s)["version"], 0) << bad;
    hand_over(s, Json{{"a", 1}});
  }
  // Not set: the data becomes an empty object, and that counts as data.
  for (const char* absent : {R"({"init": 1})", R"({"init": true, "data": null})", R"({"init": true, "data": []})",
                             R"({"init": true, "data": 0})", R"({"init": true, "data": ""})"}) {
    Server s;
    Response r = s.post("/api/data", absent, Server::as(s.admin()));
    EXPECT_EQ(r.status, 200) << absent;
    EXPECT_EQ(r.json()["data"], Json::object()) << absent;
    Response again = s.post_json("/api/data", Json{{"init", true}, {"data", {{"a", 1}}}}, Server::as(s.admin()));
    EXPECT_EQ(again.status, 409) << absent;
    EXPECT_EQ(again.body, R"({"version": 1, "data": {}})") << absent;
  }
}

TEST(StoreHttp, FirstChangeSetStartsFromTheInitialClientData) {
  Server s;
  Response r = s.post("/api/data", R"({"ops": {"students": {"up": [{"id": "S1", "_new": true}]}}, "version": 7})",
                      Server::as(s.user()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"version": 1, "data": {"version": 1, "students": [{"id": "S1"}], "followups": [], )"
                    R"("courses": [], "counsellors": []}, "remap": {}, "excelVersion": 0, )" + EXCEL + "}");
  EXPECT_EQ(Json::parse(s.read("data.json"))["data"], r.json()["data"]);
  EXPECT_EQ(save_audit(s).size(), 1u);

  // An empty body is an empty change set; on an empty store it leaves the
  // initial client data.
  Server fresh;
  Response e = fresh.post("/api/data", "", Server::as(fresh.user()));
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.body, R"({"version": 1, "data": )" + INITIAL + R"(, "remap": {}, "excelVersion": 0, )" + EXCEL + "}");
}

TEST(StoreHttp, EmptyChangeSetsStillCountAsSaves) {
  Server s;
  hand_over(s, SEED);
  const char* bodies[] = {"", "{}", R"({"ops": null})", R"({"ops": {}})", R"({"ops": false})", R"({"ops": []})",
                          R"({"version": 99})"};
  int version = 1;
  for (const char* body : bodies) {
    Response r = s.post("/api/data", body, Server::as(s.user()));
    ++version;
    ASSERT_EQ(r.status, 200) << body;
    Json reply = r.json();
    EXPECT_EQ(reply["version"], version) << body;
    EXPECT_EQ(reply["remap"], Json::object()) << body;
    EXPECT_EQ(reply["data"], SEED) << body;
    Json file = Json::parse(s.read("data.json"));
    EXPECT_EQ(file["version"], version) << body;
    EXPECT_EQ(file["savedBy"], "telecaller1") << body;
  }
  EXPECT_TRUE(save_audit(s).empty());
}

TEST(StoreHttp, UnusableBodiesChangeNothing) {
  Server s;
  hand_over(s, SEED);
  const std::string file = s.read("data.json");
  struct Case {
    std::string body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"{\"ops\": ", 400, R"({"error": "json"})"},
      {"[1, 2]", 400, R"({"error": "json"})"},
      {"5", 400, R"({"error": "json"})"},
      {"\xEF\xBB\xBF{}", 400, R"({"error": "json"})"},
      {"{\"init\": true, \"x\": \"\xff\"}", 400, R"({"error": "json"})"},
      {"{\"ops\": {\"students\": {\"up\": [{\"id\": 99999999999999999999999}]}}}", 400, R"({"error": "json"})"},
      {"{\"ops\": {\"students\": {\"up\": [{\"id\": \"\xED\xA0\x80\"}]}}}", 400, R"({"error": "json"})"},
      {std::string(20971521, ' '), 413, R"({"error": "too large"})"},
      {R"({"ops": [1]})", 400, R"({"error": "ops"})"},
      {R"({"ops": "x"})", 400, R"({"error": "ops"})"},
      {R"({"ops": {"meta": 3}})", 400, R"({"error": "ops"})"},
      {R"({"ops": {"students": {"up": {"id": "S9"}}}})", 400, R"({"error": "ops"})"},
      {R"({"ops": {"courses": {"up": [{"name": "C"}]}, "payments": {"del": "P1"}}})", 400, R"({"error": "ops"})"},
  };
  for (const auto& c : cases) {
    Response r = s.post("/api/data", c.body, Server::as(s.admin()));
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 80);
  }
  EXPECT_EQ(s.read("data.json"), file);
  Json now = stored(s);
  EXPECT_EQ(now["version"], 1);
  EXPECT_EQ(now["data"], SEED);
  EXPECT_TRUE(save_audit(s).empty());
  EXPECT_TRUE(s.get("/api/version", Server::as(s.admin())).body.rfind(R"({"version": 1, )", 0) == 0);
}

TEST(StoreHttp, DeletionsNeedTheAdministratorRole) {
  Server s;
  hand_over(s, SEED);
  const std::string file = s.read("data.json");
  Response r = s.post_json("/api/data", ADD_AND_DELETE, Server::as(s.user()));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error": "admin", "version": 1, "data": )" + orv::to_compact(SEED) + "}");
  EXPECT_EQ(s.read("data.json"), file);
  EXPECT_EQ(stored(s)["data"], SEED);
  ASSERT_TRUE(s.wait_output(DENIED));
  const std::string out = s.output();
  EXPECT_EQ(count_of(out, DENIED), 1u);
  size_t at = out.find("] telecaller1" + DENIED + "students\n");
  ASSERT_NE(at, std::string::npos) << out;
  size_t line = out.rfind('\n', at) + 1;
  EXPECT_EQ(out.substr(line, 3), "  [");
  EXPECT_EQ(at - line, 3u + 19u);  // "  [" + the time stamp

  // An empty list of deletions is no deletion.
  Json add_only = Json::parse(R"({"ops": {"payments": {"del": []}, "students": {"up": [{"id": "S3"}]}}})");
  EXPECT_EQ(s.post_json("/api/data", add_only, Server::as(s.user())).status, 200);

  // The administrator's change set is applied whole, with one audit line per
  // deleted and added record.
  Response ok = s.post_json("/api/data", ADD_AND_DELETE, Server::as(s.admin()));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["version"], 3);
  EXPECT_EQ(ok.json()["data"], Json::parse(R"({"students": [{"id": "S3"}, {"id": "S2", "name": "नवीन", "mobile": "2"}],
                                             "payments": []})"));
  const std::vector<Json> lines = save_audit(s);
  ASSERT_EQ(lines.size(), 4u) << s.read("audit.jsonl");
  const char* expected[][4] = {{"add", "students", "S3", "telecaller1"},
                               {"del", "students", "S1", "admin"},
                               {"add", "students", "S2", "admin"},
                               {"del", "payments", "P1", "admin"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["a"], expected[i][0]) << i;
    EXPECT_EQ(lines[i]["c"], expected[i][1]) << i;
    EXPECT_EQ(lines[i]["id"], expected[i][2]) << i;
    EXPECT_EQ(lines[i]["u"], expected[i][3]) << i;
    EXPECT_EQ(lines[i]["ip"], "127.0.0.1") << i;
  }
  EXPECT_EQ(count_of(s.output(), DENIED), 1u);
}

TEST(StoreHttp, RefusedFirstChangeSetLeavesTheInitialClientData) {
  Server s;
  Response r = s.post_json("/api/data", ADD_AND_DELETE, Server::as(s.user()));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error": "admin", "version": 0, "data": )" + INITIAL + "}");
  EXPECT_EQ(stored(s)["data"], Json::parse(INITIAL));
  EXPECT_FALSE(s.exists("data.json"));
  // The store now holds data: a hand-over is refused.
  EXPECT_EQ(s.post_json("/api/data", Json{{"init", true}, {"data", SEED}}, Server::as(s.admin())).status, 409);
}

TEST(StoreHttp, RoleLostAfterSignInCountsAsNotAdministrator) {
  Server s;
  hand_over(s, SEED);
  auto account = [&](const char* role) {
    Json body{{"action", "save"}, {"username", "telecaller2"}, {"name", "T2"}, {"role", role}, {"password", ""}};
    return s.post_json("/api/users", body, Server::as(s.admin())).status;
  };
  ASSERT_EQ(account("admin"), 200);
  const std::string t2 = s.login("telecaller2", TELE_PW);
  ASSERT_FALSE(t2.empty());
  const Json del_student = Json::parse(R"({"ops": {"students": {"del": ["S1"]}}})");
  const Json del_payment = Json::parse(R"({"ops": {"payments": {"del": ["P1"]}}})");
  EXPECT_EQ(s.post_json("/api/data", del_student, Server::as(t2)).status, 200);
  ASSERT_EQ(account("user"), 200);
  Response r = s.post_json("/api/data", del_payment, Server::as(t2));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["version"], 2);
  EXPECT_EQ(r.json()["data"]["payments"], SEED["payments"]);
}

TEST(StoreHttp, SavesAtTheSameMomentAreBothApplied) {
  Server s;
  hand_over(s, Json{{"students", Json::array()}});
  const std::string cookies[] = {s.admin(), s.user()};
  constexpr int ROUNDS = 20;
  std::vector<int> versions[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        Json rec{{"id", "T" + std::to_string(t) + "_" + std::to_string(i)}, {"_new", true}};
        Response r = s.post_json("/api/data", Json{{"ops", {{"students", {{"up", Json::array({rec})}}}}}}, Server::as(cookies[t]));
        versions[t].push_back(r.status == 200 ? r.json()["version"].get<int>() : -r.status);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<bool> seen(2 * ROUNDS + 2, false);
  for (const auto& vs : versions)
    for (int v : vs) {
      ASSERT_TRUE(v >= 2 && v <= 2 * ROUNDS + 1) << v;
      EXPECT_FALSE(seen[v]) << "version " << v << " given twice";
      seen[v] = true;
    }
  Json now = stored(s);
  EXPECT_EQ(now["version"], 2 * ROUNDS + 1);
  EXPECT_EQ(now["data"]["students"].size(), 2u * ROUNDS);
  EXPECT_EQ(Json::parse(s.read("data.json"))["data"], now["data"]);
}

// A store of 3,000 students whose data.json is then damaged in place: 50
// bytes at offset 1000, inside its first block of students, turned to
// zeros, its size and modification time kept (a failing sector, a program
// that rewrote the file and put its time back). Whatever copies from the
// file next (the saves, the day's first copy, a manual snapshot) finds the
// damage by the hash of the block, says so in one console line and takes
// the block from memory: nothing damaged reaches data.json or the backups,
// and the next start takes the file.
TEST(StoreHttp, DamagedDataFileIsFoundAndNeverCopied) {
  Json students = Json::array();
  for (int i = 1; i <= 3000; ++i)
    students.push_back(Json{{"id", "S" + std::to_string(10000 + i)}, {"name", "विद्यार्थी " + std::to_string(i)},
                            {"mobile", std::to_string(9800000000LL + i)}});
  // A student far from the damaged block, so that block is copied.
  auto change = [](int round) {
    Json rec{{"id", "S12000"}, {"name", "फेरी " + std::to_string(round)}, {"mobile", "1"}};
    return Json{{"ops", {{"students", {{"up", Json::array({rec})}}}}}};
  };
  const std::string DAMAGED = " जशी लिहिली होती तशी राहिलेली नाही (खराब भाग)";
  const std::string today_copy = "backups/data_" + orv::today_str() + ".json";
  enum class Copier { Saves, DailyCopy, Snapshot };
  for (Copier copier : {Copier::Saves, Copier::DailyCopy, Copier::Snapshot}) {
    SCOPED_TRACE(static_cast<int>(copier));
    Server s;
    hand_over(s, Json{{"students", students}});
    // No copy of the day yet unless a save took one while the file was whole.
    if (copier != Copier::DailyCopy) ASSERT_EQ(s.post_json("/api/data", change(0), Server::as(s.admin())).status, 200);
    const fs::path file = s.dir() / "data.json";
    const std::string whole = s.read("data.json");
    const auto time = fs::last_write_time(file);
    std::string damaged = whole;
    damaged.replace(1000, 50, 50, '\0');
    s.write("data.json", damaged);
    fs::last_write_time(file, time);

    if (copier == Copier::Snapshot) {
      Response r = s.post("/api/backup-now", "", Server::as(s.admin()));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(s.read("backups/" + r.json()["file"].get<std::string>()) == whole);
    }
    for (int round = 1; round <= (copier == Copier::Saves ? 5 : 1); ++round) {
      Response r = s.post_json("/api/data", change(round), Server::as(s.admin()));
      ASSERT_EQ(r.status, 200) << r.body;
      auto written = orv::parse_json(s.read("data.json"));
      ASSERT_TRUE(written.has_value()) << "data.json does not parse after save " << round;
      EXPECT_EQ((*written)["data"], r.json()["data"]);
      EXPECT_EQ((*written)["data"]["students"][1999]["name"], "फेरी " + std::to_string(round));
    }
    if (copier == Copier::DailyCopy) {
      EXPECT_TRUE(s.read(today_copy) == whole);  // the file as it was written, not as it was found
      // Its time, to the second (on Windows the call that sets it goes no finer).
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(s.dir() / today_copy)),
                std::chrono::floor<std::chrono::seconds>(time));
    }
    ASSERT_TRUE(s.wait_output(DAMAGED));
    const std::string console = s.output();
    EXPECT_EQ(count_of(console, DAMAGED), 1u) << console;
    EXPECT_NE(console.find(server_path(file) + DAMAGED), std::string::npos) << console;

    const Json now = stored(s);
    s.restart();
    EXPECT_EQ(s.get("/api/data", Server::as(s.login("admin", ADMIN_PW))).json(), now);
  }
}

// Saves that arrive together are merged one after another and may share
// one write of data.json: each reply still shows the store exactly as its
// own save left it (every save up to its version, none after), and the audit
// lines follow the versions.
TEST(StoreHttp, SavesTogetherEachReplyShowsTheStoreAsItsSaveLeftIt) {
  constexpr int CLIENTS = 16, ROUNDS = 4;
  Server s;
  hand_over(s, Json{{"students", Json::array()}});
  const std::string cookies[] = {s.admin(), s.user()};
  struct Saved {
    int version = 0;
    std::string id;
    std::vector<std::string> ids;  // the students the reply holds
  };
  std::vector<Saved> saved(CLIENTS * ROUNDS);
  std::latch go(CLIENTS);
  std::vector<std::thread> threads;
  for (int c = 0; c < CLIENTS; ++c)
    threads.emplace_back([&, c] {
      go.arrive_and_wait();
      for (int k = 0; k < ROUNDS; ++k) {
        Saved& out = saved[c * ROUNDS + k];
        out.id = "T" + std::to_string(c) + "_" + std::to_string(k);
        Json rec{{"id", out.id}, {"name", "नाव"}};
        Response r = s.post_json("/api/data", Json{{"ops", {{"students", {{"up", Json::array({rec})}}}}}},
                                 Server::as(cookies[c % 2]));
        if (r.status != 200) continue;
        Json reply = r.json();
        out.version = reply["version"].get<int>();
        for (const Json& st : reply["data"]["students"]) out.ids.push_back(st["id"].get<std::string>());
      }
    });
  for (auto& t : threads) t.join();

  std::map<int, std::string> by_version;
  for (const Saved& x : saved) {
    ASSERT_NE(x.version, 0) << x.id << " was not saved";
    EXPECT_TRUE(by_version.emplace(x.version, x.id).second) << "version " << x.version << " given twice";
  }
  ASSERT_EQ(by_version.begin()->first, 2);
  ASSERT_EQ(by_version.rbegin()->first, 1 + CLIENTS * ROUNDS);
  for (const Saved& x : saved) {
    std::vector<std::string> want;
    for (const auto& [v, id] : by_version)
      if (v <= x.version) want.push_back(id);
    EXPECT_EQ(x.ids, want) << "the reply of version " << x.version;
  }
  // One "add" line per save, in the order of the versions.
  std::vector<std::string> audited, in_order;
  for (const Json& e : save_audit(s)) audited.push_back(e["id"].get<std::string>());
  for (const auto& [v, id] : by_version) in_order.push_back(id);
  EXPECT_EQ(audited, in_order);
  const Json now = stored(s);
  EXPECT_EQ(now["version"], 1 + CLIENTS * ROUNDS);
  EXPECT_EQ(Json::parse(s.read("data.json"))["data"], now["data"]);
}

TEST(StoreHttp, UnusableDataFileStopsTheStartAndIsKept) {
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"version\": 3, \"excelVersion\": 0, \"data\": {\"a\": 1}}",
      "{\"version\": 3, \"excelVersion\": 0, \"data\": {\"students\": [{\"id\": ",
      "[{\"version\": 3}]",
      "{\"version\": 3, \"excelVersion\": 0, \"data\": []}",
  };
  for (const auto& bytes : cases) {
    Server::Options o;
    o.files["data.json"] = bytes;
    o.wait_ready = false;
    Server s(o);
    auto status = s.wait_exit(15);
    ASSERT_TRUE(status.has_value()) << "still running with: " << bytes;
    EXPECT_NE(*status, 0);
    EXPECT_NE(s.output().find(server_path(s.dir() / "data.json")), std::string::npos) << s.output();
    EXPECT_EQ(s.read("data.json"), bytes);
    EXPECT_FALSE(s.exists("data.json.tmp"));
  }
}

// A browser that cuts a text inside a pair sends a lone surrogate escape. It
// is kept, and written back as its escape in lower-case hexadecimal in every
// form (replies, data.json, audit lines, archives), so each stays valid
// UTF-8 and a restart reads the same text; a pair stays one character.
TEST(StoreHttp, LoneSurrogatesSurviveEveryWrittenFormAndARestart) {
  Server s;
  const std::string body =
      R"({"ops": {"students": {"up": [{"id": "S1", "name": "Cut \uD83D", "mobile": "\ude00"},)"
      R"( {"id": "S2", "name": "Whole \ud83d\ude00", "mobile": "2"}]}}})";
  Response r = s.post("/api/data", body, Server::as(s.admin()));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cut = R"({"id": "S1", "name": "Cut \ud83d", "mobile": "\ude00"})";
  const std::string whole = R"({"id": "S2", "name": "Whole 😀", "mobile": "2"})";
  auto holds_both = [&](const std::string& where, const std::string& text) {
    SCOPED_TRACE(where);
    EXPECT_TRUE(orv::valid_utf8(text));
    EXPECT_NE(text.find(cut), std::string::npos);
    EXPECT_NE(text.find(whole), std::string::npos);
  };
  holds_both("save reply", r.body);
  holds_both("whole-data reply", s.get("/api/data", Server::as(s.admin())).body);

  const std::string file = s.read("data.json");
  EXPECT_TRUE(orv::valid_utf8(file));
  EXPECT_NE(file.find(R"("name": "Cut \ud83d",)"), std::string::npos);
  EXPECT_NE(file.find(R"("mobile": "\ude00")"), std::string::npos);
  EXPECT_NE(file.find(R"("name": "Whole 😀",)"), std::string::npos);

  const std::string audit = s.read("audit.jsonl");
  EXPECT_TRUE(orv::valid_utf8(audit));
  EXPECT_NE(audit.find(R"j("n": "Cut \ud83d (\ude00)")j"), std::string::npos);
  EXPECT_NE(audit.find(R"j("n": "Whole 😀 (2)")j"), std::string::npos);
  Response found = s.get("/api/audit?q=cut%20%5Cud83d", Server::as(s.admin()));
  ASSERT_EQ(found.status, 200);
  ASSERT_EQ(found.json().size(), 1u);
  EXPECT_EQ(found.json()[0]["id"], "S1");

  Response zip = s.get("/api/backup-zip", Server::as(s.admin()));
  ASSERT_EQ(zip.status, 200);
  bool seen = false;
  for (const auto& e : testsupport::unzip(zip.body))
    if (e.name == "data.json") {
      seen = true;
      holds_both("archive data.json", e.data);
    }
  EXPECT_TRUE(seen);
  // The archive restores the same text.
  Response restored = s.post("/api/restore-zip", zip.body, Server::as(s.admin()));
  ASSERT_EQ(restored.status, 200) << restored.body;
  holds_both("restored from the archive", s.get("/api/data", Server::as(s.admin())).body);
  const std::string file_restored = s.read("data.json");
  EXPECT_NE(file_restored.find(R"("name": "Cut \ud83d",)"), std::string::npos);

  s.restart();
  const std::string again = s.login("admin", ADMIN_PW);  // sessions end with the process
  holds_both("after a restart", s.get("/api/data", Server::as(again)).body);
  EXPECT_EQ(s.read("data.json"), file_restored);
  // Saving again writes the same bytes for the records read back.
  ASSERT_EQ(s.post("/api/data", "{}", Server::as(again)).status, 200);
  const std::string rewritten = s.read("data.json");
  EXPECT_NE(rewritten.find(R"("name": "Cut \ud83d",)"), std::string::npos);
  EXPECT_EQ((*orv::parse_json(rewritten))["data"], (*orv::parse_json(file))["data"]);

  // A sign-in name holding one: the console shows U+FFFD in its place.
  EXPECT_EQ(s.post("/api/login", R"({"username": "x\udc00y", "password": "p"})").status, 401);
  EXPECT_TRUE(s.wait_output("चुकीचा login प्रयत्न: \"x\uFFFDy\""));
  EXPECT_TRUE(orv::valid_utf8(s.output()));
}

// The fee receipt labels find a student whose "id" is null like any other;
// only an array or object id is never held.
TEST(StoreHttp, ReceiptLabelsFindStudentsWithANullId) {
  Server s;
  hand_over(s, Json::parse(R"({"students": [{"id": null, "name": "Ravi"}, {"id": ["S9"], "name": "Arr"}]})"));
  Response r = s.post("/api/data", R"({"ops": {"payments": {"up": [
      {"id": "P1", "studentId": null, "amount": 5, "date": "d"},
      {"id": "P2", "studentId": ["S9"], "amount": 6, "date": "d"},
      {"id": "P3", "amount": 7, "date": "d"}]}}})", Server::as(s.admin()));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> labels;
  for (const Json& e : save_audit(s)) labels.push_back(e["n"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"Ravi – ₹5 (d)", R"(["S9"] – ₹6 (d))", " – ₹7 (d)"}));
}
