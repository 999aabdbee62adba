// The institute's name, tagline and logo, end to end.
#include "support/harness.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

const std::string DEF_NAME = "तुमच्या संस्थेचे नाव";
const std::string DEF_TAG = "कॉम्प्युटर एज्युकेशन इन्स्टिट्यूट";

Json brand(const std::string& name, const std::string& tagline, bool custom) {
  return Json{{"name", name}, {"tagline", tagline}, {"custom", custom}};
}

Json with_version(Json b) {
  b["version"] = "4.5";
  return b;
}

// `n` copies of a two-code-point Devanagari syllable, counted in code points.
std::string devanagari(size_t code_points) {
  std::string out;
  const char* cps[] = {"क", "ा"};
  for (size_t i = 0; i < code_points; ++i) out += cps[i % 2];
  return out;
}

TEST(FilesBrand, FallbacksOfTheBrandFile) {
  Server s;
  Response r = s.get("/api/brand");  // public
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, orv::to_compact(with_version(brand(DEF_NAME, DEF_TAG, false))));

  struct Case {
    const char* file;
    Json expected;
  };
  const Case cases[] = {
      {"{\"name\": \"\", \"tagline\": \"Unused\"}", brand(DEF_NAME, DEF_TAG, true)},
      {"{\"name\": null, \"tagline\": \"Unused\"}", brand(DEF_NAME, DEF_TAG, true)},
      {"{not json", brand(DEF_NAME, DEF_TAG, true)},
      {"[\"Inst\"]", brand(DEF_NAME, DEF_TAG, true)},
      {"", brand(DEF_NAME, DEF_TAG, true)},
      {"{\"name\": \"Inst\"}", brand("Inst", DEF_TAG, true)},
      {"{\"name\": \"Inst\", \"tagline\": \"\"}", brand("Inst", DEF_TAG, true)},
      {"{\"name\": \"Inst\", \"tagline\": \"Tag\"}", brand("Inst", "Tag", true)},
      {"{\"name\": 42, \"tagline\": true}", brand("42", "True", true)},
  };
  for (const auto& c : cases) {
    s.write("branding.json", c.file);  // nothing is cached: the next reply shows it
    EXPECT_EQ(s.get("/api/brand").json(), with_version(c.expected)) << c.file;
  }

  // A file written by hand with long texts is shown cut to 80 characters.
  s.write("branding.json", orv::to_compact(Json{{"name", devanagari(81)}, {"tagline", devanagari(100)}}));
  EXPECT_EQ(s.get("/api/brand").json(), with_version(brand(devanagari(80), devanagari(80), true)));
}

TEST(FilesBrand, InstituteNameFromTheData) {
  Server s;
  const Headers a = Server::as(s.admin());
  Response h = s.post_json("/api/data", Json{{"init", 1}, {"data", {{"settings", {{"instName", "Sai Computers"}}}}}}, a);
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(s.get("/api/brand").json(), with_version(brand("Sai Computers", DEF_TAG, false)));

  // A brand file without a name still falls back to the data, but is custom.
  s.write("branding.json", "{\"name\": \"\", \"tagline\": \"Unused\"}");
  EXPECT_EQ(s.get("/api/brand").json(), with_version(brand("Sai Computers", DEF_TAG, true)));

  // A saved brand wins over the data.
  ASSERT_EQ(s.post_json("/api/brand-save", Json{{"name", "Own"}, {"tagline", "T"}}, a).status, 200);
  EXPECT_EQ(s.get("/api/brand").json(), with_version(brand("Own", "T", true)));
}

TEST(FilesBrand, SaveTrimsCutsAndRefusesBlankNames) {
  Server s;
  const Headers a = Server::as(s.admin());
  EXPECT_EQ(s.post_json("/api/brand-save", Json{{"name", "X"}}, Server::as(s.user())).status, 403);
  EXPECT_FALSE(s.exists("branding.json"));

  // Blanks are removed before the cut, so the cut keeps 80 characters of the name.
  const std::string name = devanagari(100);
  Response r = s.post_json("/api/brand-save", Json{{"name", "  \u3000" + name + " \n"}, {"tagline", " "}}, a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, orv::to_compact(brand(devanagari(80), DEF_TAG, true)));
  // The empty tagline is stored empty and shown as the default.
  const std::string stored = s.read("branding.json");
  EXPECT_EQ(Json::parse(stored), (Json{{"name", devanagari(80)}, {"tagline", ""}}));
  EXPECT_FALSE(s.exists("branding.json.tmp"));

  for (const Json& body : {Json{{"name", " \t\u00a0 "}, {"tagline", "T"}}, Json{{"tagline", "T"}},
                           Json{{"name", nullptr}}, Json::object()}) {
    Response bad = s.post_json("/api/brand-save", body, a);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "{\"error\": \"name\"}");
  }
  EXPECT_EQ(s.post("/api/brand-save", "not json", a).status, 400);
  EXPECT_EQ(s.read("branding.json"), stored);
}

TEST(FilesBrand, LogoUpload) {
  Server s;
  const Headers a = Server::as(s.admin());
  EXPECT_EQ(s.get("/logo.png").status, 404);
  EXPECT_EQ(s.post("/api/logo", "\x89PNG", Server::as(s.user())).status, 403);

  std::string png(4194304, 'p');
  png.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  Response ok = s.post("/api/logo", png, a);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\": true}");
  Response g = s.get("/logo.png");  // public, no session
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.header("Content-Type"), "image/png");
  EXPECT_EQ(g.body, png);

  // Refusals keep the old logo.
  for (const std::string& body : {std::string("\xFF\xD8\xFF\xE0jpeg", 8), std::string(), std::string("\x89PN", 3),
                                  std::string("\x89png", 4)}) {
    Response r = s.post("/api/logo", body, a);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\": \"png\"}");
  }
  Response big = s.post("/api/logo", png + "p", a);
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "{\"error\": \"too large\"}");
  EXPECT_EQ(s.read("logo.png"), png);
  EXPECT_FALSE(s.exists("logo.png.tmp"));

  // Only the one accepted upload is audited; only the four signature bytes are checked.
  ASSERT_EQ(s.post("/api/logo", "\x89PNGsmall", a).status, 200);
  EXPECT_EQ(s.get("/logo.png").body, "\x89PNGsmall");
  std::vector<Json> entries =
      testsupport::audit_entries(s.read("audit.jsonl"), [](const Json& e) { return e["c"] == "settings"; });
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& e : entries) {
    EXPECT_EQ(e["a"], "edit");
    EXPECT_EQ(e["id"], "logo");
    EXPECT_EQ(e["n"], "लोगो बदलला");
    EXPECT_EQ(e["u"], "admin");
  }
}

}  // namespace
