// The spreadsheet mirror: stale, repeated, refused and locked uploads, end to end.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvtest;

namespace {

const char* XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

Headers with_version(const Headers& session, const std::string& v) {
  Headers h = session;
  h.emplace_back("X-Data-Version", v);
  return h;
}

// A save with an empty change set raises "version" by one.
void save(const Server& s, const Headers& h) { ASSERT_EQ(s.post("/api/data", "", h).status, 200); }

void expect_state(const Json& excel, bool ok, const char* msg) {
  EXPECT_EQ(excel["ok"], ok) << excel;
  EXPECT_EQ(excel["msg"], msg) << excel;
  ASSERT_TRUE(excel["at"].is_string());
  EXPECT_EQ(excel["at"].get<std::string>().size(), 19u) << excel;  // YYYY-MM-DD HH:MM:SS
}

TEST(FilesExcel, UploadsForTheCurrentVersionOnly) {
  Server s;
  const Headers h = Server::as(s.user());
  EXPECT_EQ(s.post("/api/excel", "PK", {}).status, 401);
  Response none = s.get("/api/excel-file", h);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\": \"no file\"}");

  // Before any save ("version" 0) an upload without the header is version 0.
  Response first = s.post("/api/excel", "PK first", h);
  ASSERT_EQ(first.status, 200) << first.body;
  Json j = first.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["excelVersion"], 0);
  expect_state(j["excel"], true, "");
  Response d = s.get("/api/excel-file", h);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "PK first");
  EXPECT_EQ(d.header("Content-Type"), XLSX_TYPE);
  EXPECT_FALSE(d.has_header("Content-Disposition"));

  // A body that is not a ZIP container changes nothing.
  for (const std::string& body : {std::string("<xml/>"), std::string(), std::string("P"), std::string("pk")}) {
    Response r = s.post("/api/excel", body, h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\": \"not xlsx\"}");
  }
  EXPECT_EQ(s.read("Orvanta_Data.xlsx"), "PK first");

  // Computer A saves (1), computer B saves (2); A's workbook arrives late.
  save(s, h);
  save(s, Server::as(s.admin()));
  struct Case {
    const char* header;  // nullptr: absent
    int status;
  };
  const Case cases[] = {
      {"1", 409},
      {nullptr, 409},                 // absent reads as 0
      {"two", 409},                   // not a number reads as 0
      {"2.0", 409},
      {"18446744073709551618", 409},  // too large for the counter: never current
      {"-2", 409},
      {"2", 200},
      {"2", 200},                     // the same version again is stored again
      {" +2 ", 200},
  };
  int stored = 0;
  for (const auto& c : cases) {
    const std::string body = "PK for " + std::string(c.header ? c.header : "none") + std::to_string(stored);
    Response r = s.post("/api/excel", body, c.header ? with_version(h, c.header) : h);
    EXPECT_EQ(r.status, c.status) << (c.header ? c.header : "(absent)") << " " << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.body, "{\"error\": \"stale\", \"version\": 2}");
    } else {
      ++stored;
      EXPECT_EQ(r.json()["excelVersion"], 2);
      EXPECT_EQ(s.get("/api/excel-file", h).body, body);
    }
  }
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(s.get("/api/version", h).json()["excelVersion"], 2);
  EXPECT_FALSE(s.exists("Orvanta_Data.xlsx.tmp"));
}

TEST(FilesExcel, LockedWorkbookThenRestart) {
  Server s;
  const Headers h = Server::as(s.user());
  save(s, h);
  ASSERT_EQ(s.post("/api/excel", "PK v1", with_version(h, "1")).status, 200);
  save(s, h);

  // On this host an open file cannot refuse a rename, but a non-empty folder
  // under the workbook's name can: the replacement is refused the same way.
  fs::remove(s.dir() / "Orvanta_Data.xlsx");
  s.write("Orvanta_Data.xlsx/held", "open elsewhere");
  Response r = s.post("/api/excel", "PK v2", with_version(h, "2"));
  ASSERT_EQ(r.status, 423) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["error"], "locked");
  expect_state(j["excel"], false, "locked");
  EXPECT_FALSE(s.exists("Orvanta_Data.xlsx.tmp"));
  EXPECT_EQ(s.read("Orvanta_Data.xlsx/held"), "open elsewhere");
  EXPECT_EQ(s.get("/api/excel-file", h).status, 404);  // not a regular file

  // Every computer sees the state, and "excelVersion" did not move.
  Json v = s.get("/api/version", h).json();
  EXPECT_EQ(v["version"], 2);
  EXPECT_EQ(v["excelVersion"], 1);
  expect_state(v["excel"], false, "locked");
  expect_state(s.get("/api/data", h).json()["excel"], false, "locked");

  // A refused upload leaves the state as it was.
  EXPECT_EQ(s.post("/api/excel", "no zip", with_version(h, "2")).status, 400);
  EXPECT_EQ(s.post("/api/excel", "PK", with_version(h, "1")).status, 409);
  expect_state(s.get("/api/version", h).json()["excel"], false, "locked");

  // The mirror state is memory only; "excelVersion" is kept in the data file.
  s.restart();
  const Headers h2 = Server::as(s.login("telecaller1", TELE_PW));
  v = s.get("/api/version", h2).json();
  EXPECT_EQ(v["excelVersion"], 1);
  EXPECT_EQ(v["excel"], (Json{{"ok", true}, {"msg", ""}, {"at", ""}}));

  // Once the file is free again the next upload succeeds and clears the state.
  fs::remove_all(s.dir() / "Orvanta_Data.xlsx");
  Response ok = s.post("/api/excel", "PK v2", with_version(h2, "2"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  expect_state(ok.json()["excel"], true, "");
  expect_state(s.get("/api/version", h2).json()["excel"], true, "");
  EXPECT_EQ(s.read("Orvanta_Data.xlsx"), "PK v2");
  s.restart();
  EXPECT_EQ(s.get("/api/version", Server::as(s.login("telecaller1", TELE_PW))).json()["excelVersion"], 2);
}

TEST(FilesExcel, UnwritableTemporaryIsAFailureNotALock) {
  Server s;
  const Headers h = Server::as(s.user());
  ASSERT_EQ(s.post("/api/excel", "PK old", h).status, 200);
  s.write("Orvanta_Data.xlsx.tmp/block", "x");  // the .tmp cannot be created
  Response r = s.post("/api/excel", "PK new", h);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json().contains("error"));
  EXPECT_EQ(s.read("Orvanta_Data.xlsx"), "PK old");
  expect_state(s.get("/api/version", h).json()["excel"], true, "");
}

TEST(FilesExcel, VersionBelowTheStoredWorkbookIsStale) {
  // A data file whose workbook is newer than its data (e.g. written by hand).
  Server::Options o;
  o.files["data.json"] = "{\"version\": 3, \"excelVersion\": 5, \"data\": null}";
  Server s(o);
  const Headers h = Server::as(s.user());
  Response r = s.post("/api/excel", "PK", with_version(h, "3"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\": \"stale\", \"version\": 3}");
}

TEST(FilesExcel, OversizeBody) {
  Server s;
  std::string body(20971521, 'x');
  body[0] = 'P';
  body[1] = 'K';
  Response r = s.post("/api/excel", body, Server::as(s.user()));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\": \"too large\"}");
  EXPECT_FALSE(s.exists("Orvanta_Data.xlsx"));
}

}  // namespace
