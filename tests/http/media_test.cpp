// Student pictures: upload, replacement, removal and serving, end to end.
#include "support/harness.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "first picture";
const std::string JPEG2 = std::string("\xFF\xD8\xFF\xE1", 4) + "second picture";
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png";

// The audit entries about student records (sign-ins are audited too).
std::vector<Json> audit_lines(const Server& s) {
  return testsupport::audit_entries(s.exists("audit.jsonl") ? s.read("audit.jsonl") : "",
                                    [](const Json& e) { return e.value("c", "") == "students"; });
}

TEST(FilesMedia, QueryParsingAndNameCheck) {
  Server s;
  const Headers h = Server::as(s.user());
  struct Case {
    const char* query;
    int status;
    const char* file;  // stored on success
  };
  const Case cases[] = {
      {"sid=ab1&kind=photo", 200, "ab1_photo.jpg"},
      {"sid=ABCDEF12345678&kind=seal", 200, "ABCDEF12345678_seal.jpg"},
      {"sid=%61b%32&kind=sign", 200, "ab2_sign.jpg"},  // sid is percent-decoded
      {"kind=photo&sid=zz9&sid=ab3", 200, "ab3_photo.jpg"},  // the last piece wins
      {"sid=ab4&kind=photo&del=0", 200, "ab4_photo.jpg"},   // del other than "1" uploads
      {"sid=ab5&kind=photo&del", 200, "ab5_photo.jpg"},     // a piece without "=" is ignored
      {"sid=a1&kind=photo", 400, nullptr},
      {"sid=abcdefg1&kind=photo", 400, nullptr},
      {"sid=abc&kind=photo", 400, nullptr},
      {"sid=ab123456789&kind=photo", 400, nullptr},
      {"sid=ab1&kind=PHOTO", 400, nullptr},
      {"sid=ab1&kind=picture", 400, nullptr},
      {"sid=ab1&kind=ph%6fto", 400, nullptr},  // kind is not decoded
      {"sid=..%2fab1&kind=photo", 400, nullptr},
      {"sid=ab+1&kind=photo", 400, nullptr},  // "+" stays "+"
      {"sid=ab1", 400, nullptr},
      {"", 400, nullptr},
  };
  for (const auto& c : cases) {
    const std::string target = std::string("/api/media") + (*c.query ? "?" : "") + c.query;
    Response r = s.post(target, JPEG, h);
    EXPECT_EQ(r.status, c.status) << target << " " << r.body;
    if (c.file) {
      EXPECT_EQ(r.json()["file"], c.file) << target;
      EXPECT_EQ(s.read(std::string("media/") + c.file), JPEG) << target;
    } else {
      EXPECT_EQ(r.body, "{\"error\": \"name\"}") << target;
    }
    // The name check comes first for removals too.
    const std::string removal = target + (*c.query ? "&" : "?") + "del=1";
    Response d = s.post(removal, "", h);
    EXPECT_EQ(d.status, c.status) << removal << " " << d.body;
    if (c.file) EXPECT_FALSE(s.exists(std::string("media/") + c.file)) << target;
  }
  // Six uploads and six removals were audited; the refusals were not.
  EXPECT_EQ(audit_lines(s).size(), 12u);
}

TEST(FilesMedia, StoreReplaceServeAndRemove) {
  Server s;
  const Headers h = Server::as(s.user());
  EXPECT_EQ(s.post("/api/media?sid=st12&kind=photo", JPEG).status, 401);  // no session

  const long long before = std::time(nullptr);
  Response r = s.post("/api/media?sid=st12&kind=photo", JPEG, h);
  const long long after = std::time(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["file"], "st12_photo.jpg");
  ASSERT_TRUE(j["v"].is_number_integer());
  EXPECT_GE(j["v"].get<long long>(), before);
  EXPECT_LE(j["v"].get<long long>(), after + 1);  // the two clocks may round a second apart

  // Served with a cache-busting query; the query is not part of the name.
  Response g = s.get("/media/st12_photo.jpg?v=" + std::to_string(j["v"].get<long long>()), h);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, JPEG);
  EXPECT_EQ(g.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(g.header("Cache-Control"), "no-store");

  // A second upload of the same kind replaces the first; an administrator may too.
  ASSERT_EQ(s.post("/api/media?sid=st12&kind=photo", JPEG2, Server::as(s.admin())).status, 200);
  EXPECT_EQ(s.get("/media/st12_photo.jpg", h).body, JPEG2);
  EXPECT_FALSE(s.exists("media/st12_photo.jpg.tmp"));

  // One 404 for no session, a bad name, a folder part and a missing file.
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {"/media/st12_photo.jpg", {}},
           {"/media/st12_photo.jpg", {{"Cookie", "zelm_sid=forged"}}},
           {"/media/st12_PHOTO.jpg", h},
           {"/media/x/st12_photo.jpg", h},
           {"/media/../media/st12_photo.jpg", h},
           {"/media/%2e%2e%2fmedia%2fst12_photo.jpg", h},
           {"/media/..%2fdata.json", h},
           {"/media/st12_sign.jpg", h},
           {"/media/", h}}) {
    Response n = s.get(target, headers);
    EXPECT_EQ(n.status, 404) << target;
    EXPECT_EQ(n.body, "Not found") << target;
    EXPECT_EQ(n.header("Content-Type"), "text/plain; charset=utf-8") << target;
  }

  // Removal, then removal of the missing file: both ok, both audited.
  for (int i = 0; i < 2; ++i) {
    Response d = s.post("/api/media?sid=st12&kind=photo&del=1", "", h);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, "{\"ok\": true}");
  }
  EXPECT_FALSE(s.exists("media/st12_photo.jpg"));
  EXPECT_EQ(s.get("/media/st12_photo.jpg", h).status, 404);

  auto lines = audit_lines(s);
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[][3] = {{"edit", "st12 फोटो", "telecaller1"},
                               {"edit", "st12 फोटो", "admin"},
                               {"del", "st12 फोटो", "telecaller1"},
                               {"del", "st12 फोटो", "telecaller1"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["a"], expected[i][0]);
    EXPECT_EQ(lines[i]["c"], "students");
    EXPECT_EQ(lines[i]["id"], "st12");
    EXPECT_EQ(lines[i]["n"], expected[i][1]);
    EXPECT_EQ(lines[i]["u"], expected[i][2]);
    EXPECT_EQ(lines[i]["ip"], "127.0.0.1");
  }
}

TEST(FilesMedia, KindLabels) {
  Server s;
  const Headers h = Server::as(s.user());
  for (const char* kind : {"photo", "sign", "seal"})
    ASSERT_EQ(s.post(std::string("/api/media?sid=kb7&kind=") + kind, JPEG, h).status, 200);
  auto lines = audit_lines(s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["n"], "kb7 फोटो");
  EXPECT_EQ(lines[1]["n"], "kb7 सही");
  EXPECT_EQ(lines[2]["n"], "kb7 शिक्का");
}

TEST(FilesMedia, ContentAndSizeChecks) {
  Server s;
  const Headers h = Server::as(s.user());
  // An existing picture survives every refused replacement.
  ASSERT_EQ(s.post("/api/media?sid=sz1&kind=sign", JPEG, h).status, 200);
  for (const std::string& body : {PNG, std::string(), std::string("\xFF", 1), std::string("\xD8\xFF", 2)}) {
    Response r = s.post("/api/media?sid=sz1&kind=sign", body, h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\": \"jpeg\"}");
  }

  std::string limit(3145728, 'x');
  limit[0] = '\xFF';
  limit[1] = '\xD8';
  Response big = s.post("/api/media?sid=sz1&kind=sign", limit + "x", h);
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "{\"error\": \"too large\"}");
  EXPECT_EQ(s.read("media/sz1_sign.jpg"), JPEG);
  EXPECT_FALSE(s.exists("media/sz1_sign.jpg.tmp"));

  Response ok = s.post("/api/media?sid=sz1&kind=sign", limit, h);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(s.read("media/sz1_sign.jpg"), limit);
  EXPECT_EQ(s.get("/media/sz1_sign.jpg", h).body, limit);
  EXPECT_EQ(audit_lines(s).size(), 2u);  // the refusals wrote no entries
}

TEST(FilesMedia, NamesDifferingInCaseNeverShareAFile) {
  // Linux names are exact: AB1 and ab1 get a file each. Windows opens
  // "AB1_photo.jpg" for "ab1_photo.jpg": ab1's upload is refused there, and
  // ab1's GET and removal leave AB1's picture alone.
  const bool exact = !windows_host();
  Server s;
  const Headers h = Server::as(s.user());
  const fs::path media = s.dir() / "media";
  ASSERT_EQ(s.post("/api/media?sid=AB1&kind=photo", JPEG, h).status, 200);
  Response second = s.post("/api/media?sid=ab1&kind=photo", JPEG2, h);
  EXPECT_EQ(second.status, exact ? 200 : 409) << second.body;
  if (!exact) EXPECT_EQ(second.body, "{\"error\": \"case\"}");
  using Names = std::vector<std::string>;
  EXPECT_EQ(testsupport::folder_names(media), (exact ? Names{"AB1_photo.jpg", "ab1_photo.jpg"} : Names{"AB1_photo.jpg"}));
  EXPECT_EQ(s.get("/media/ab1_photo.jpg", h).status, exact ? 200 : 404);
  EXPECT_EQ(s.get("/media/AB1_photo.jpg", h).body, JPEG);

  Response d = s.post("/api/media?sid=ab1&kind=photo&del=1", "", h);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"ok\": true}");
  EXPECT_EQ(testsupport::folder_names(media), Names{"AB1_photo.jpg"});
  EXPECT_EQ(s.read("media/AB1_photo.jpg"), JPEG);

  auto lines = audit_lines(s);  // a refused upload is not audited
  ASSERT_EQ(lines.size(), exact ? 3u : 2u);
  EXPECT_EQ(lines.back()["a"], "del");
  EXPECT_EQ(lines.back()["id"], "ab1");
}

TEST(FilesMedia, UnwritableFolderIsAFailureAndNotAudited) {
  Server::Options o;
  o.files["media"] = "a file where the folder belongs";
  Server s(o);
  Response r = s.post("/api/media?sid=ab1&kind=photo", JPEG, Server::as(s.user()));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json().contains("error"));
  EXPECT_EQ(s.read("media"), "a file where the folder belongs");
  EXPECT_TRUE(audit_lines(s).empty());
}

}  // namespace
