// The data store in-process: loading data.json, the shared text of the
// client data in replies, and what a failed write leaves behind.
#include "store/data_store.h"

#include "base/fs.h"
#include "base/http_types.h"
#include "base/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

namespace orv {
namespace {

fs::path fresh_dir() { return testsupport::fresh_dir("orv_store_test_"); }

// The reply of an endpoint that reads no body, called as a signed-in GET.
Reply call_get(Reply (*handler)(App&, Request&, const Caller&), App& app) {
  Request req;
  req.method = "GET";
  return handler(app, req, {"", "admin", "GET"});
}

std::string text_of(const Reply& r) {
  std::string s;
  for (const auto& p : r.body) s += *p;
  return s;
}

Request request_with(std::string body) { return testsupport::post_request("/api/data", std::move(body)); }

class DataStoreUnit : public ::testing::Test {
 protected:
  fs::path dir = fresh_dir();
  App app{dir};

  ~DataStoreUnit() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
  }
  std::string get(const fs::path& p) {
    std::string s;
    read_file(p, s);
    return s;
  }
  Reply save(const Json& body, const std::string& user = "admin") {
    Request req = request_with(to_compact(body));
    return api_save(app, req, {"", user, "POST"});
  }
  void make_admin(const std::string& user) { app.USERS[user] = Json{{"role", "admin"}}; }
};

TEST_F(DataStoreUnit, LoadKeepsMemberOrderAndAddsMissingCountersAtTheEnd) {
  put(app.DATA_FILE, R"({"savedBy": "a", "data": {"x": [1]}, "extra": {"k": 1}, "excelVersion": 3})");
  load_store(app);
  EXPECT_EQ(to_compact(app.STORE.doc),
            R"({"savedBy": "a", "data": {"x": [1]}, "extra": {"k": 1}, "excelVersion": 3, "version": 0})");
  EXPECT_EQ(store_version(app), 0);
  EXPECT_EQ(store_excel_version(app), 3);

  // A file without "data" reads as holding none: a hand-over is accepted and
  // "data" then goes after the members the file had.
  put(app.DATA_FILE, R"({"version": 4, "excelVersion": 0, "note": "n"})");
  load_store(app);
  EXPECT_EQ(text_of(call_get(api_data, app)),
            R"({"version": 4, "data": null, "excelVersion": 0, "excel": {"ok": true, "msg": "", "at": ""}})");
  Reply r = save(Json{{"init", true}, {"data", {{"a", 1}}}});
  ASSERT_EQ(r.status, 200);
  Json doc = parse_json(get(app.DATA_FILE)).value();
  std::vector<std::string> names;
  for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"version", "excelVersion", "note", "data", "savedBy", "savedAt"}));
  EXPECT_EQ(doc["version"], 5);
}

TEST_F(DataStoreUnit, UnusableDataFileStopsTheLoadAndStaysUntouched) {
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"version\": 1, \"data\": null}",  // byte-order mark
      "{\"version\": 1, \"data\": {",                   // cut short
      "[1, 2]",                                         // not an object
      "",                                               // empty file
      "{\"version\": 1} \xff",                          // not UTF-8
  };
  for (const auto& bytes : cases) {
    put(app.DATA_FILE, bytes);
    try {
      load_store(app);
      ADD_FAILURE() << "loaded: " << bytes;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path_text(app.DATA_FILE)), std::string::npos) << e.what();
    }
    EXPECT_EQ(get(app.DATA_FILE), bytes);
  }
  // Something that is not a file under the name is refused too.
  fs::remove(app.DATA_FILE);
  fs::create_directory(app.DATA_FILE);
  EXPECT_THROW(load_store(app), std::runtime_error);
  fs::remove(app.DATA_FILE);
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: making a symbolic link needs a privilege on Windows";
#else
  fs::create_symlink(dir / "nowhere.json", app.DATA_FILE);
  EXPECT_THROW(load_store(app), std::runtime_error);
#endif
}

// Replies carry the one cached text of the data; only a change of the data
// makes a new one, and every kind of change does.
TEST_F(DataStoreUnit, RepliesShareTheCachedDataTextUntilTheDataChanges) {
  make_admin("admin");
  load_store(app);
  ASSERT_EQ(save(Json{{"init", 1}, {"data", {{"students", Json::array()}}}}).status, 200);
  Reply a = call_get(api_data, app);
  Reply b = call_get(api_data, app);
  ASSERT_EQ(a.body.size(), 3u);
  EXPECT_EQ(a.body[1].get(), b.body[1].get()) << "the data text is made afresh per request";
  EXPECT_EQ(*a.body[1], R"({"students": []})");

  // The excel mark is not a change of the data: same text, new counter.
  set_excel_version(app, 1);
  Reply c = call_get(api_data, app);
  EXPECT_EQ(c.body[1].get(), a.body[1].get());
  EXPECT_EQ(text_of(c), R"({"version": 1, "data": {"students": []}, "excelVersion": 1, )"
                        R"("excel": {"ok": true, "msg": "", "at": ""}})");

  // A save's reply text becomes the cache that the next read shares.
  Reply s = save(Json{{"ops", {{"students", {{"up", {{{"id", "S1"}}}}}}}}});
  ASSERT_EQ(s.status, 200);
  Reply d = call_get(api_data, app);
  EXPECT_EQ(*d.body[1], R"({"students": [{"id": "S1"}]})");
  EXPECT_EQ(d.body[1].get(), s.body[1].get());

  // A restore replaces the data: the old text must not be served.
  EXPECT_EQ(restore_client_data(app, Json{{"students", Json::array({{{"id", "R"}}})}}, "admin"), 3);
  EXPECT_EQ(*call_get(api_data, app).body[1], R"({"students": [{"id": "R"}]})");
  EXPECT_EQ(app.STORE.doc["savedBy"], "admin");
  EXPECT_EQ(parse_json(get(app.DATA_FILE)).value()["data"], app.STORE.doc["data"]);
}

// A store large enough for its written forms to be made on several threads:
// data.json holds exactly the file form of the store, and replies exactly the
// compact text of the data, after saves, hand-overs and restores alike.
TEST_F(DataStoreUnit, LargeStoreWritesAndRepliesExactlyTheWritersForms) {
  make_admin("admin");
  load_store(app);
  auto many = [](const std::string& prefix, int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i)
      a.push_back({{"id", prefix + std::to_string(i)}, {"name", "नाव \"" + std::to_string(i) + "\""},
                   {"fee", i * 0.5}, {"tags", Json::array({i, Json::object()})}});
    return a;
  };
  // The reply is a head, the pieces of the data and a tail; a read after the
  // save shares those pieces rather than copies of them.
  auto check = [&](const Reply& r) {
    ASSERT_EQ(r.status, 200);
    ASSERT_GE(r.body.size(), 3u);
    std::string data;
    for (size_t i = 1; i + 1 < r.body.size(); ++i) data += *r.body[i];
    EXPECT_TRUE(data == to_compact(app.STORE.doc["data"]));
    EXPECT_TRUE(get(app.DATA_FILE) == to_file_form(app.STORE.doc));
    Reply again = call_get(api_data, app);
    ASSERT_EQ(again.body.size(), r.body.size());
    for (size_t i = 1; i + 1 < r.body.size(); ++i) EXPECT_EQ(again.body[i].get(), r.body[i].get());
    // Snapshots and the backup archive take the same kept texts.
    const fs::path copy = app.BACKUP_DIR / "copy.json";
    fs::create_directories(app.BACKUP_DIR);
    write_store_copy(app, copy);
    EXPECT_TRUE(get(copy) == to_file_form(app.STORE.doc));
    std::string whole;
    for (const auto& p : store_compact_pieces(app)) whole += *p;
    EXPECT_TRUE(whole == to_compact(app.STORE.doc));
  };
  check(save(Json{{"init", true}, {"data", {{"students", many("S", 1500)}, {"settings", {{"a", 1}}}}}}));
  check(save(Json{{"ops", {{"followups", {{"up", many("F", 2000)}}}, {"students", {{"del", {"S7"}}}}}}}));
  restore_client_data(app, Json{{"payments", many("P", 1200)}, {"students", many("S", 600)}}, "admin");
  check(call_get(api_data, app));
}

// A failed write of data.json ends the save in an error, but the in-memory
// store keeps the change, and replies show it rather than the text cached
// before the save.
TEST_F(DataStoreUnit, FailedFileWriteKeepsTheChangeInMemoryAndInReplies) {
  make_admin("admin");
  load_store(app);
  ASSERT_EQ(save(Json{{"init", true}, {"data", {{"n", 1}}}}).status, 200);
  const std::string before = get(app.DATA_FILE);
  ASSERT_EQ(*call_get(api_data, app).body[1], R"({"n": 1})");

  fs::create_directories(tmp_sibling(app.DATA_FILE) / "blocker");  // the .tmp cannot be written
  Request req = request_with(R"({"ops": {"meta": {"settings": {"instName": "X"}}}})");
  EXPECT_ANY_THROW(api_save(app, req, {"", "admin", "POST"}));
  EXPECT_EQ(get(app.DATA_FILE), before);
  EXPECT_EQ(store_version(app), 2);
  EXPECT_EQ(text_of(call_get(api_version, app)),
            R"({"version": 2, "excelVersion": 0, "excel": {"ok": true, "msg": "", "at": ""}})");
  EXPECT_EQ(*call_get(api_data, app).body[1], R"({"n": 1, "settings": {"instName": "X"}})");

  // The next write that succeeds carries the change.
  fs::remove_all(tmp_sibling(app.DATA_FILE));
  ASSERT_EQ(save(Json::object()).status, 200);
  Json doc = parse_json(get(app.DATA_FILE)).value();
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["data"]["settings"]["instName"], "X");
}

// The administrator flag is the account's role at the moment of the save.
TEST_F(DataStoreUnit, AdminFlagIsReadAtTheSave) {
  load_store(app);
  const Json seed = Json{{"init", true}, {"data", {{"payments", Json::array({{{"id", "P1"}}})}}}};
  ASSERT_EQ(save(seed).status, 200);
  const Json del = Json{{"ops", {{"payments", {{"del", {"P1"}}}}}}};
  struct Case {
    const char* what;
    Json record;  // the account's record, null: no account
    int status;
  };
  const Case cases[] = {
      {"no account", nullptr, 403},
      {"role lost", Json{{"role", "telecaller"}}, 403},
      {"role not text", Json{{"role", Json::array({"admin"})}}, 403},
      {"admin", Json{{"role", "admin"}}, 200},
  };
  for (const auto& c : cases) {
    app.USERS = Json::object();
    if (!c.record.is_null()) app.USERS["u1"] = c.record;
    EXPECT_EQ(save(del, "u1").status, c.status) << c.what;
  }
  EXPECT_EQ(app.STORE.doc["data"]["payments"], Json::array());
}

}  // namespace
}  // namespace orv
