// The backup archive download and the upload restore, end to end.
#include "support/harness.h"
#include "support/test_support.h"

#include "backup/zip_io.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

using namespace orvtest;
using orv::to_compact;

namespace {

using testsupport::unzip;
using Entry = testsupport::ZipEntry;
std::time_t local(int y, int mo, int d, int h, int mi, int s) { return testsupport::local_time_t(y, mo, d, h, mi, s); }
void set_mtime(const Server& s, const std::string& name, std::time_t t) { testsupport::set_file_mtime(s.dir() / name, t); }

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "logo one";
const std::string PNG2 = std::string("\x89PNG\r\n\x1a\n", 8) + "logo two";
const std::string JPEG1 = std::string("\xFF\xD8\xFF\xE0", 4) + "photo of ab1";
const std::string JPEG2 = std::string("\xFF\xD8\xFF\xE0", 4) + "signature of ab2";
const std::string JPEG3 = std::string("\xFF\xD8\xFF\xE0", 4) + "seal of ab3";

Json store_doc(long long version, Json students) {
  return Json{{"version", version},
              {"excelVersion", 2},
              {"data", Json{{"students", std::move(students)}, {"settings", Json{{"instName", "संस्था"}}}}},
              {"savedBy", "admin"},
              {"savedAt", "2025-01-02 10:00:00"}};
}

Json two_students() {
  return Json::array({Json{{"id", "ab1"}, {"name", "अमित"}, {"fee", 1500.0}}, Json{{"id", "ab2"}, {"name", "Ria"}}});
}

// A program folder with a store, a brand, a logo and media.
Server::Options full_folder() {
  Server::Options o;
  o.files["data.json"] = file_form(store_doc(3, two_students()));
  o.files["branding.json"] = file_form(Json{{"name", "माझी संस्था"}, {"tagline", "शिका"}});
  o.files["logo.png"] = PNG;
  o.files["media/ab1_photo.jpg"] = JPEG1;
  o.files["media/ab2_sign.jpg"] = JPEG2;
  o.files["media/notes.txt"] = "not a media name";
  o.files["media/ab9_photo.jpg.tmp"] = "left over";
  return o;
}

std::string stamp_at(std::time_t t) {
  char buf[32];
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return buf;
}


std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> n;
  for (const auto& e : entries) n.push_back(e.name);
  return n;
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// An archive with the given entries (deflated, media stored).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  orv::ZipWriter w;
  for (const auto& [name, bytes] : entries) w.add(name, bytes, name.rfind("media/", 0) != 0, std::time(nullptr));
  return w.finish();
}

// An archive written field by field, so a test can make its headers say
// what it likes: entries of method 0 (stored) or 8 (deflate) with the given
// checksum and declared uncompressed size.
struct RawEntry {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint32_t size;
  std::string data;  // as it stands in the archive
};
std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& s) {
      u16(s, 20), u16(s, 0), u16(s, e.method), u16(s, 0), u16(s, 0x5A21);  // version, flags, method, time, date
      u32(s, e.crc), u32(s, static_cast<std::uint32_t>(e.data.size())), u32(s, e.size);
      u16(s, static_cast<std::uint32_t>(e.name.size())), u16(s, 0);
    };
    out += std::string("PK\x03\x04", 4);
    common(out);
    out += e.name + e.data;
    central += std::string("PK\x01\x02", 4);
    u16(central, 20);
    common(central);
    u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central + std::string("PK\x05\x06", 4);
  u16(out, 0), u16(out, 0), u16(out, static_cast<std::uint32_t>(entries.size())),
      u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size())), u32(out, cd_offset), u16(out, 0);
  return out;
}
RawEntry stored(const std::string& name, const std::string& bytes) {
  return {name, 0, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
          static_cast<std::uint32_t>(bytes.size()), bytes};
}
// An entry of `mib` MiB of zeros in about a kilobyte per MiB: one run of
// deflate blocks for 1 MiB, ended by a full flush, repeated, then an empty
// final block.
RawEntry deflated_zeros(const std::string& name, std::uint32_t mib) {
  std::string zero(1 << 20, '\0'), block(1 << 16, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(zero.data());
  zs.avail_in = static_cast<uInt>(zero.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.data());
  zs.avail_out = static_cast<uInt>(block.size());
  deflate(&zs, Z_FULL_FLUSH);
  block.resize(block.size() - zs.avail_out);
  deflateEnd(&zs);
  const uLong one = crc32(0, reinterpret_cast<const Bytef*>(zero.data()), static_cast<uInt>(zero.size()));
  uLong crc = one;
  std::string data = block;
  for (std::uint32_t i = 1; i < mib; ++i) {
    data += block;
    crc = crc32_combine(crc, one, 1 << 20);
  }
  data += std::string("\x03\x00", 2);
  return {name, 8, static_cast<std::uint32_t>(crc), mib << 20, data};
}

std::vector<std::string> folder(const Server& s, const std::string& sub) { return testsupport::folder_names(s.dir() / sub); }

std::vector<Json> audit_of(const Server& s, const std::string& action) {
  return testsupport::audit_entries(s.exists("audit.jsonl") ? s.read("audit.jsonl") : "",
                                    [&](const Json& e) { return e.value("a", "") == action; });
}

Json file_json(const Server& s, const std::string& name) { return *orv::parse_json(s.read(name)); }

Response restore(const Server& s, const std::string& body) {
  return s.post("/api/restore-zip", body, Server::as(s.admin()));
}

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(BackupArchive, DownloadHoldsTheWholeStateInOrder) {
  Server s(full_folder());
  const std::time_t logo_time = local(2021, 6, 15, 10, 20, 30);
  set_mtime(s, "logo.png", logo_time);
  set_mtime(s, "media/ab2_sign.jpg", local(1975, 5, 5, 5, 5, 5));
  const std::string users_file = s.read("users.json");

  const std::time_t before = std::time(nullptr);
  Response r = s.get("/api/backup-zip", Server::as(s.admin()));
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  const std::string disposition = r.header("Content-Disposition");
  const std::string lead = "attachment; filename=\"";
  ASSERT_EQ(disposition.rfind(lead, 0), 0u) << disposition;
  ASSERT_EQ(disposition.back(), '"') << disposition;
  const std::string name = disposition.substr(lead.size(), disposition.size() - lead.size() - 1);
  // Stamped at some second of the request, which a loaded machine can
  // stretch over more than two.
  bool stamped_during = false;
  for (std::time_t t = before; t <= after; ++t) stamped_during |= name == "Orvanta_Backup_" + stamp_at(t) + ".zip";
  EXPECT_TRUE(stamped_during) << name;

  auto entries = unzip(r.body);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"backup_info.json", "data.json", "users.json", "branding.json",
                                                         "logo.png", "media/ab1_photo.jpg", "media/ab2_sign.jpg"}));
  ASSERT_EQ(entries.size(), 7u);
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].method, i < 5 ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << entries[i].name;

  const Json info = *orv::parse_json(entries[0].data);
  EXPECT_EQ(keys(info), (std::vector<std::string>{"app", "version", "created"}));
  EXPECT_EQ(entries[0].data, to_compact(info));
  EXPECT_EQ(info["app"], "Orvanta");
  EXPECT_EQ(info["version"], "4.5");
  EXPECT_EQ(entries[1].data, to_compact(store_doc(3, two_students())));  // compact, unescaped
  EXPECT_NE(entries[1].data.find("\"name\": \"अमित\""), std::string::npos);
  EXPECT_EQ(entries[2].data, users_file);
  EXPECT_EQ(entries[3].data, s.read("branding.json"));
  EXPECT_EQ(entries[4].data, PNG);
  EXPECT_EQ(entries[5].data, JPEG1);
  EXPECT_EQ(entries[6].data, JPEG2);
  // Generated entries carry the build time, copied files their own.
  EXPECT_GE(entries[1].mtime, before - 2);
  EXPECT_LE(entries[1].mtime, after + 2);
  EXPECT_EQ(entries[4].mtime, logo_time);
  EXPECT_EQ(entries[6].mtime, local(1980, 1, 1, 0, 0, 0));  // before the ZIP range: its first moment

  // HEAD builds the archive too and is audited; POST downloads as well.
  Response h = s.request("HEAD", "/api/backup-zip", "", Server::as(s.admin()));
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(std::stoul(h.header("Content-Length")), r.body.size());
  Response p = s.post("/api/backup-zip", "", Server::as(s.admin()));
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(names_of(unzip(p.body)).size(), 7u);

  auto lines = audit_of(s, "backup");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["c"], "data");
  EXPECT_EQ(lines[0]["id"], name);
  EXPECT_EQ(lines[0]["n"], name + " (डाउनलोड)");
  EXPECT_EQ(lines[0]["u"], "admin");
  EXPECT_FALSE(s.exists("backups"));  // nothing is stored on the server

  // A fresh folder: no brand, no logo, no media folder; three entries.
  Server bare;
  EXPECT_EQ(names_of(unzip(bare.get("/api/backup-zip", Server::as(bare.admin())).body)),
            (std::vector<std::string>{"backup_info.json", "data.json", "users.json"}));
  EXPECT_EQ(bare.get("/api/backup-zip", Server::as(bare.user())).status, 403);
}

TEST(BackupArchive, DownloadedArchiveRestoresEverythingAfterChanges) {
  Server s(full_folder());
  const Headers admin = Server::as(s.admin());
  const std::string users_file = s.read("users.json");
  const std::string brand_file = s.read("branding.json");
  const std::string archive = s.get("/api/backup-zip", admin).body;

  // A plain store restores the data only.
  Response j =
      restore(s, to_compact(Json{{"data", Json{{"students", Json::array({Json{{"id", "zz9"}}})}}}, {"version", 99}}));
  ASSERT_EQ(j.status, 200) << j.body;
  Json jr = j.json();
  EXPECT_EQ(jr["version"], 4);
  EXPECT_EQ(jr["students"], 1);
  EXPECT_EQ(jr["media"], 0);
  EXPECT_EQ(jr["users"], false);
  EXPECT_EQ(file_json(s, "data.json")["data"], (Json{{"students", Json::array({Json{{"id", "zz9"}}})}}));
  EXPECT_EQ(file_json(s, "data.json")["excelVersion"], 2);  // only "data" is taken over
  EXPECT_EQ(s.read("media/ab1_photo.jpg"), JPEG1);

  // Change everything else the archive holds.
  ASSERT_EQ(s.post_json("/api/users", Json{{"action", "save"}, {"username", "newbie"}, {"password", "secret12"}}, admin)
                .status,
            200);
  s.write("media/ab3_seal.jpg", JPEG3);
  s.write("media/ab1_photo.jpg", JPEG3);
  s.write("logo.png", PNG2);
  s.write("branding.json", file_form(Json{{"name", "दुसरे"}, {"tagline", ""}}));

  const std::time_t before = std::time(nullptr);
  Response r = restore(s, archive);
  ASSERT_EQ(r.status, 200) << r.body;
  Json rep = r.json();
  EXPECT_EQ(keys(rep), (std::vector<std::string>{"ok", "version", "keep", "students", "media", "users", "stillUser"}));
  EXPECT_EQ(rep["ok"], true);
  EXPECT_EQ(rep["version"], 5);
  EXPECT_EQ(rep["students"], 2);
  EXPECT_EQ(rep["media"], 2);
  EXPECT_EQ(rep["users"], true);
  EXPECT_EQ(rep["stillUser"], true);
  const std::string keep = rep["keep"];
  // The plain-store restore may have used this second's stamp already.
  bool stamped = false;
  for (std::time_t t : {before, before + 1})
    for (const char* suffix : {"", "_2"})
      stamped = stamped || keep == "before_restore_" + stamp_at(t) + suffix + ".json";
  EXPECT_TRUE(stamped) << keep;

  Json doc = file_json(s, "data.json");
  EXPECT_EQ(doc["data"], store_doc(3, two_students())["data"]);
  EXPECT_EQ(doc["version"], 5);
  EXPECT_EQ(doc["savedBy"], "admin");
  EXPECT_EQ(s.read("users.json"), users_file);  // "newbie" is gone again
  EXPECT_EQ(s.read("branding.json"), brand_file);
  EXPECT_EQ(s.read("logo.png"), PNG);
  EXPECT_EQ(folder(s, "media"),
            (std::vector<std::string>{"ab1_photo.jpg", "ab2_sign.jpg", "ab9_photo.jpg.tmp", "notes.txt"}));
  EXPECT_EQ(s.read("media/ab1_photo.jpg"), JPEG1);
  EXPECT_EQ(s.get("/api/data", admin).json()["version"], 5);
  EXPECT_EQ(s.post_json("/api/login", Json{{"username", "newbie"}, {"password", "secret12"}}).status, 401);

  // The safety copies of the archive restore share one stem and hold the state it replaced.
  const std::string stem = keep.substr(0, keep.size() - 5);
  Json safety = file_json(s, "backups/" + keep);
  EXPECT_EQ(safety["version"], 4);
  EXPECT_EQ(safety["data"]["students"][0]["id"], "zz9");
  auto safety_zip = unzip(s.read("backups/" + stem + ".zip"));
  ASSERT_NE(find(safety_zip, "media/ab3_seal.jpg"), nullptr);
  EXPECT_EQ(find(safety_zip, "logo.png")->data, PNG2);
  EXPECT_NE(find(safety_zip, "users.json")->data.find("newbie"), std::string::npos);
  for (const auto& f : folder(s, "backups")) EXPECT_EQ(f.rfind("before_restore_", 0), 0u) << f;
  EXPECT_EQ(folder(s, "backups").size(), 4u);  // two restores, two pairs

  auto lines = audit_of(s, "restore");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["c"], "data");
  EXPECT_EQ(lines[1]["id"], "upload");
  EXPECT_EQ(lines[1]["n"], "बॅकअप फाइलमधून (आधीची स्थिती: " + keep + ")");
  EXPECT_TRUE(s.wait_output("] admin ने बॅकअप फाइलमधून डेटा परत आणला"));
}

TEST(BackupArchive, EntriesThatFailTheirChecksAreIgnored) {
  Server s(full_folder());
  const std::string users_file = s.read("users.json");
  const std::string brand_file = s.read("branding.json");
  const std::string data = to_compact(store_doc(7, Json::array()));
  const std::string no_admin = file_form(
      Json{{"boss", Json{{"role", "admin"}, {"hash", ""}}}, {"clerk", Json{{"role", "user"}, {"hash", "abc"}}}});

  // No usable accounts, an empty brand name, a logo that is no PNG, media
  // entries with names that do not match: only data and media change.
  Response r = restore(s, make_zip({{"data.json", data},
                                    {"users.json", no_admin},
                                    {"branding.json", to_compact(Json{{"name", ""}, {"tagline", "x"}})},
                                    {"logo.png", "GIF89a not a png"},
                                    {"media/ab1_photo.jpg", JPEG3},
                                    {"media/bad_photo.jpg", JPEG3},
                                    {"media/sub/ab2_sign.jpg", JPEG3},
                                    {"ab3_seal.jpg", JPEG3}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["media"], 1);
  EXPECT_EQ(r.json()["users"], false);
  EXPECT_EQ(r.json()["students"], 0);
  EXPECT_EQ(s.read("users.json"), users_file);
  EXPECT_EQ(s.read("branding.json"), brand_file);
  EXPECT_EQ(s.read("logo.png"), PNG);
  EXPECT_EQ(folder(s, "media"), (std::vector<std::string>{"ab1_photo.jpg", "ab9_photo.jpg.tmp", "notes.txt"}));
  EXPECT_EQ(s.read("media/ab1_photo.jpg"), JPEG3);

  // Users or brand that are not JSON objects are dropped the same way; a
  // brand name of 100 characters is cut to 80, neither member is trimmed.
  const std::string long_name = " " + std::string(99, 'N');
  r = restore(s, make_zip({{"data.json", data},
                           {"users.json", "not json"},
                           {"branding.json", to_compact(Json{{"name", long_name}})}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["users"], false);
  EXPECT_EQ(s.read("branding.json"), file_form(Json{{"name", long_name.substr(0, 80)}, {"tagline", ""}}));
  EXPECT_EQ(s.read("logo.png"), PNG);  // no logo entry: the logo stays
  EXPECT_TRUE(folder(s, "media") == (std::vector<std::string>{"ab9_photo.jpg.tmp", "notes.txt"}));
  r = restore(s, make_zip({{"data.json", data}, {"branding.json", "[1, 2]"}, {"users.json", "[]"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s.read("branding.json"), file_form(Json{{"name", long_name.substr(0, 80)}, {"tagline", ""}}));
}

TEST(BackupArchive, AccountsWithoutTheCallerEndHisSession) {
  Server s;
  const std::string cookie = s.admin();
  const Json users = {
      {"boss", Json{{"name", "Boss"}, {"role", "admin"}, {"salt", std::string(32, '0')}, {"hash", std::string(64, 'f')}}}};
  Response r = restore(
      s, make_zip({{"data.json", to_compact(store_doc(1, Json::array()))}, {"users.json", file_form(users)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["users"], true);
  EXPECT_EQ(r.json()["stillUser"], false);
  EXPECT_EQ(file_json(s, "users.json"), users);
  EXPECT_EQ(s.get("/api/me", Server::as(cookie)).status, 401);
}

TEST(BackupArchive, JsonStoresWithAndWithoutByteOrderMark) {
  Server s(full_folder());
  for (const std::string& lead : {std::string(), std::string("\xEF\xBB\xBF")}) {
    Json store = store_doc(1, Json::array({Json{{"id", "q1"}}}));
    Response r = restore(s, lead + file_form(store));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["media"], 0);
    EXPECT_EQ(r.json()["users"], false);
    EXPECT_EQ(file_json(s, "data.json")["data"], store["data"]);
  }
  EXPECT_EQ(s.read("media/ab1_photo.jpg"), JPEG1);
  EXPECT_EQ(s.read("logo.png"), PNG);
}

TEST(BackupArchive, BadBackupsWriteNothing) {
  Server s(full_folder());
  const std::string data = to_compact(store_doc(1, Json::array()));
  const std::string data_file = s.read("data.json");
  const std::string users_file = s.read("users.json");

  std::string damaged = make_zip({{"data.json", data}, {"media/ab1_photo.jpg", std::string(3000, 'j') + "photo"}});
  damaged[damaged.find(std::string(3000, 'j')) + 1000] = 'k';
  // Two photos of 600 MiB each: each under the limit, together over it.
  const std::string huge = raw_zip({stored("data.json", data), deflated_zeros("media/ab1_photo.jpg", 600),
                                    deflated_zeros("media/ab2_sign.jpg", 600)});
  ASSERT_LT(huge.size(), 2000000u);
  // A header that declares 10 bytes for a MiB of data.
  RawEntry liar = deflated_zeros("media/ab1_photo.jpg", 1);
  liar.size = 10;
  const std::string lying = raw_zip({stored("data.json", data), liar});

  const std::pair<const char*, std::string> cases[] = {
      {"PK but no archive", "PK\x03\x04 this is not an archive"},
      {"PK alone", "PK"},
      {"archive without data.json", make_zip({{"users.json", users_file}})},
      {"data.json in a folder", make_zip({{"backup/data.json", data}})},
      {"data.json with BOM", make_zip({{"data.json", "\xEF\xBB\xBF" + data}})},
      {"data.json not JSON", make_zip({{"data.json", "{"}})},
      {"archive store without students", make_zip({{"data.json", to_compact(Json{{"data", Json::object()}})}})},
      {"damaged entry", damaged},
      {"entries over 1 GiB", huge},
      {"entry larger than declared", lying},
      {"empty body", ""},
      {"not JSON", "hello"},
      {"not UTF-8", "{\"data\": {\"students\": [\"\xff\"]}}"},
      {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF{\"data\": {\"students\": []}}"},
      {"array", "[1]"},
      {"data not an object", "{\"data\": [], \"students\": []}"},
      {"students not an array", "{\"data\": {\"students\": {}}}"},
      {"students missing", "{\"data\": {}}"},
  };
  for (const auto& [what, body] : cases) {
    Response r = restore(s, body);
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.body, "{\"error\": \"bad backup\"}") << what;
  }
  EXPECT_FALSE(s.exists("backups"));
  EXPECT_EQ(s.read("data.json"), data_file);
  EXPECT_EQ(s.read("users.json"), users_file);
  EXPECT_TRUE(s.read("media/ab1_photo.jpg") == JPEG1);  // (no printing of a huge file on failure)
  EXPECT_TRUE(audit_of(s, "restore").empty());

  // Hand-made archives of the same form within the limit are taken.
  Response fine = restore(s, raw_zip({stored("data.json", data), deflated_zeros("media/ab1_photo.jpg", 3)}));
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(fine.json()["media"], 1);
  EXPECT_TRUE(s.read("media/ab1_photo.jpg") == std::string(3 << 20, '\0'));

  EXPECT_EQ(s.get("/api/restore-zip", Server::as(s.admin())).body, "{\"error\": \"method\"}");
  EXPECT_EQ(s.post("/api/restore-zip", data, Server::as(s.user())).status, 403);
  EXPECT_TRUE(s.running());
}

TEST(BackupArchive, UploadLimitIsExact) {
  Server s;
  // A body of exactly the limit is read (and then found to be no archive).
  std::string body = "PK";
  body.resize(419430400, '\0');
  Response ok = restore(s, body);
  EXPECT_EQ(ok.status, 400) << ok.body.substr(0, 200);
  EXPECT_EQ(ok.body, "{\"error\": \"bad backup\"}");
  body.clear();
  body.shrink_to_fit();

  Headers h = Server::as(s.admin());
  h.emplace_back("Content-Length", "419430401");
  Response big = s.request("POST", "/api/restore-zip", "", h);
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "{\"error\": \"too large\"}");
}

TEST(BackupArchive, SafetyCopiesOfOneSecondNeverReplaceEachOther) {
  Server::Options o;
  const std::time_t now = std::time(nullptr);
  // Safety snapshots already stand under this second's stamp and the next
  // few; the restore's safety pair moves to the first stem free for both.
  for (int k = 0; k < 4; ++k) o.files["backups/before_restore_" + stamp_at(now + k) + ".json"] = "{\"held\": true}";
  Server s(o);
  const std::time_t t = std::time(nullptr);
  Response r = restore(s, "{\"data\": {\"students\": []}}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string keep = r.json()["keep"];
  EXPECT_TRUE(keep == "before_restore_" + stamp_at(t) + "_2.json" ||
              keep == "before_restore_" + stamp_at(t + 1) + "_2.json")
      << keep;
  EXPECT_TRUE(s.exists("backups/" + keep.substr(0, keep.size() - 5) + ".zip"));
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(s.read("backups/before_restore_" + stamp_at(now + k) + ".json"), "{\"held\": true}");
}

TEST(BackupArchive, FailedSafetyArchiveStopsTheRestore) {
  Server::Options o = full_folder();
  const std::time_t now = std::time(nullptr);
  // A folder standing where the safety archive is written makes its write fail.
  for (int k = 0; k < 4; ++k) o.files["backups/before_restore_" + stamp_at(now + k) + ".zip.tmp/x"] = "";
  Server s(o);
  const std::string data_file = s.read("data.json");
  Response r = restore(s, make_zip({{"data.json", to_compact(store_doc(1, Json::array()))},
                                    {"logo.png", PNG2},
                                    {"media/ab3_seal.jpg", JPEG3}}));
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string error = r.json().value("error", "");
  EXPECT_EQ(error.rfind("safety archive before_restore_", 0), 0u) << error;
  EXPECT_NE(error.find(".zip.tmp"), std::string::npos) << error;  // the platform's words on what failed
  // Nothing replaced, no safety snapshot, no audit entry of a restore.
  EXPECT_EQ(s.read("data.json"), data_file);
  EXPECT_EQ(s.read("logo.png"), PNG);
  EXPECT_EQ(folder(s, "media"),
            (std::vector<std::string>{"ab1_photo.jpg", "ab2_sign.jpg", "ab9_photo.jpg.tmp", "notes.txt"}));
  for (const auto& f : folder(s, "backups")) EXPECT_EQ(f.find(".json"), std::string::npos) << f;
  EXPECT_TRUE(audit_of(s, "restore").empty());
  EXPECT_EQ(s.get("/api/data", Server::as(s.admin())).json()["version"], 3);
}

// An account table is taken only with an administrator who can sign in: the
// role "admin" with a salt and a hash as the server writes them. Otherwise
// the table is dropped and the rest of the archive restored.
TEST(BackupArchive, AccountTablesNeedAnAdministratorInTheServersForm) {
  Server s(full_folder());
  const std::string salt(32, 'a'), hash(64, '0');
  auto admin = [](const Json& salt_value, const Json& hash_value) {
    return Json{{"role", "admin"}, {"salt", salt_value}, {"hash", hash_value}};
  };
  struct Case {
    const char* what;
    Json users;
    bool taken;
  };
  const Case cases[] = {
      {"empty salt, short hash", Json{{"eve", admin("", "11")}}, false},
      {"no salt", Json{{"eve", Json{{"role", "admin"}, {"hash", hash}}}}, false},
      {"upper-case salt", Json{{"eve", admin(std::string(32, 'A'), hash)}}, false},
      {"upper-case hash", Json{{"eve", admin(salt, std::string(64, 'F'))}}, false},
      {"salt of 31", Json{{"eve", admin(std::string(31, 'a'), hash)}}, false},
      {"salt of 33", Json{{"eve", admin(std::string(33, 'a'), hash)}}, false},
      {"hash of 63", Json{{"eve", admin(salt, std::string(63, '0'))}}, false},
      {"hash not hex", Json{{"eve", admin(salt, std::string(63, '0') + "g")}}, false},
      {"numbers", Json{{"eve", admin(1, 2)}}, false},
      {"role Admin", Json{{"eve", Json{{"role", "Admin"}, {"salt", salt}, {"hash", hash}}}}, false},
      {"a user in form beside a broken admin",
       Json{{"eve", admin("", "11")}, {"bob", Json{{"role", "user"}, {"salt", salt}, {"hash", hash}}}}, false},
      {"one admin in form beside a broken one", Json{{"eve", admin("", "11")}, {"ann", admin(salt, hash)}}, true},
  };
  int students = 0;
  for (const auto& c : cases) {
    const std::string users_before = s.read("users.json");
    const Json students_list = Json::array({Json{{"id", "st" + std::to_string(++students)}}});
    Response r = restore(s, make_zip({{"data.json", to_compact(store_doc(1, students_list))},
                                      {"users.json", file_form(c.users)}}));
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(r.json()["users"], c.taken) << c.what;
    EXPECT_EQ(file_json(s, "data.json")["data"]["students"], students_list) << c.what;  // the rest is restored
    if (c.taken)
      EXPECT_EQ(file_json(s, "users.json"), c.users) << c.what;
    else
      EXPECT_EQ(s.read("users.json"), users_before) << c.what;
  }
}

// A restore whose process ended between its renames (the power went, the
// window was closed) left its journal and the staging files it had not yet
// renamed. The next start that holds the port completes it before loading
// anything; a second instance that cannot bind touches nothing.
TEST(BackupArchive, RestoreEndedBetweenItsRenamesIsCompletedByTheNextStart) {
  Server s(full_folder());
  Json users = file_json(s, "users.json");
  users["keeper"] = users["admin"];  // the restored table: a new administrator, no telecallers
  for (const char* gone : {"telecaller1", "telecaller2", "telecaller3"}) users.erase(gone);
  const Json restored = store_doc(4, Json::array({Json{{"id", "nw1"}, {"name", "नवीन"}}}));
  // data.json was renamed; the rest was still under its staging name, and
  // the media file the archive lacks was still there.
  s.write("data.json", file_form(restored));
  s.write("users.json.restore.tmp", file_form(users));
  s.write("branding.json.restore.tmp", file_form(Json{{"name", "नवी संस्था"}, {"tagline", ""}}));
  s.write("media/ab3_seal.jpg.restore.tmp", JPEG3);
  s.write("logo.png.restore.old", PNG);  // the old logo's second name
  s.write("restore_journal.json",
          to_compact(Json{{"renames", {"data.json", "users.json", "branding.json", "media/ab3_seal.jpg"}},
                          {"removals", {"media/ab2_sign.jpg"}}}));
  s.write("second.txt", "");  // where the second instance prints
  const auto laid = folder(s, "");

  int fd = -1;
  pid_t second = s.spawn({std::to_string(s.port())}, s.dir() / "second.txt", true, &fd);
  ::close(fd);
  int st = 0;
  ::waitpid(second, &st, 0);
  EXPECT_NE(s.read("second.txt").find("सुरू होऊ शकला नाही"), std::string::npos) << s.read("second.txt");
  EXPECT_EQ(folder(s, ""), laid);
  EXPECT_TRUE(s.exists("media/ab2_sign.jpg"));

  s.restart();
  EXPECT_NE(s.output().find("मागील restore अर्धवट थांबला होता: तो आता पूर्ण केला (4 फाइल्स)."), std::string::npos)
      << s.output();
  for (const char* left : {"restore_journal.json", "users.json.restore.tmp", "branding.json.restore.tmp",
                           "logo.png.restore.old", "media/ab3_seal.jpg.restore.tmp", "media/ab2_sign.jpg"})
    EXPECT_FALSE(s.exists(left)) << left;
  EXPECT_EQ(file_json(s, "users.json"), users);
  EXPECT_EQ(file_json(s, "branding.json")["name"], "नवी संस्था");
  EXPECT_EQ(s.read("media/ab3_seal.jpg"), JPEG3);
  EXPECT_EQ(s.read("media/ab1_photo.jpg"), JPEG1);
  EXPECT_EQ(s.login("telecaller1", TELE_PW), "");
  const std::string keeper = s.login("keeper", ADMIN_PW);
  ASSERT_NE(keeper, "");
  EXPECT_EQ(s.get("/api/data", Server::as(keeper)).json()["data"], restored["data"]);

  // A journal that cannot be read as one stops the start and stays.
  s.kill_now();
  s.write("restore_journal.json", "{\"renames\": [\"users.json\"");
  s.write("third.txt", "");
  pid_t third = s.spawn({std::to_string(s.port())}, s.dir() / "third.txt", false, nullptr);
  ::waitpid(third, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(lf(s.read("third.txt")).find("  मागील अर्धवट restore पूर्ण करता आला नाही ("), std::string::npos)
      << s.read("third.txt");
  EXPECT_TRUE(s.exists("restore_journal.json"));
}
