// Archives read back before they count: the check itself on damaged
// buffers, and in-process runs of the daily archive, its second-folder copy
// and the upload restore's safety archive with a file damaged between its
// write and its check (through App::archive_written, the hook tests set).
//
// What the runs prove: each archive file is read back from the file system
// after it is written, a fault found there is reported and handled as
// described below, and nothing downstream trusts the damaged file. They do
// not prove how often real disks damage files, nor that a read-back from the
// page cache would see a fault that the disk itself introduced later.
#include "backup/archive.h"
#include "backup/archive_check.h"
#include "backup/daily_archive.h"
#include "backup/zip_io.h"
#include "base/fs.h"
#include "base/http_types.h"
#include "store/data_store.h"
#include "base/json.h"
#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orv {
namespace {

const std::string PHOTO = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4000, 'p') + "end of photo";

fs::path fresh_dir() {
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path p = fs::temp_directory_path() / ("orv_check_test_" + std::to_string(rng()));
  fs::create_directories(p);
  return p;
}

std::string slurp(const fs::path& p) {
  std::string s;
  read_file(p, s);
  return s;
}

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Flips one byte inside the photo's stored bytes, in place: the damage a
// disk or a copy could do after the writer was done.
void flip_photo_byte(const fs::path& p) {
  std::string bytes = slurp(p);
  const size_t at = bytes.find(std::string(4000, 'p'));
  ASSERT_NE(at, std::string::npos) << p;
  bytes[at + 2000] ^= 0x01;
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(path_text(it->path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string day_zip(int day) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "Orvanta_Auto_2000-01-%02d.zip", day);
  return buf;
}

TEST(ArchiveCheck, FindsEveryKindOfDamage) {
  const std::string data = to_compact(Json{{"data", Json{{"students", Json::array({Json{{"name", "अमित"}}})}}}});
  ZipWriter w;
  w.add("data.json", data, true, std::time(nullptr));
  w.add("media/ab1_photo.jpg", PHOTO, false, std::time(nullptr));
  const std::vector<ZipWritten> written = w.written();
  const std::string sound = w.finish();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].size, PHOTO.size());

  std::string stored_flip = sound;
  stored_flip[sound.find(std::string(4000, 'p')) + 10] ^= 0x40;
  // Inside data.json's compressed bytes: after the first local header, its
  // name and its extra field.
  std::string deflated_flip = sound;
  const auto u16 = [&](size_t at) { return static_cast<unsigned char>(sound[at]) | static_cast<unsigned char>(sound[at + 1]) << 8; };
  deflated_flip[30 + u16(26) + u16(28) + 5] ^= 0x01;
  // Headers that agree with their data, but not with what was written.
  ZipWriter other;
  other.add("data.json", data, true, std::time(nullptr));
  other.add("media/ab1_photo.jpg", std::string(PHOTO).replace(100, 1, "q"), false, std::time(nullptr));
  const std::string substituted = other.finish();
  std::vector<ZipWritten> one_more = written;
  one_more.push_back(ZipWritten{"logo.png", 4, 0});
  std::vector<ZipWritten> reordered = {written[1], written[0]};

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<ZipWritten> written;
    const char* says;  // part of the reason; nullptr for a sound archive
  };
  const Case cases[] = {
      {"sound", sound, written, nullptr},
      {"byte flipped in a stored entry", stored_flip, written, "media/ab1_photo.jpg"},
      {"byte flipped in a deflated entry", deflated_flip, written, "data.json"},
      {"other bytes behind sound headers", substituted, written, "reads back as"},
      {"an entry missing", sound, one_more, "holds 2 entries, 3 were written"},
      {"entries in another order", sound, reordered, "entry 1 is \"data.json\""},
      {"cut short", sound.substr(0, sound.size() - 30), written, "zip"},
      {"empty", "", written, "holds 0 entries"},
  };
  for (const auto& c : cases) {
    const std::string fault = archive_fault(c.bytes, c.written);
    if (!c.says) {
      EXPECT_EQ(fault, "") << c.what;
      EXPECT_NO_THROW(check_archive(c.bytes, c.written)) << c.what;
    } else {
      EXPECT_NE(fault.find(c.says), std::string::npos) << c.what << ": " << fault;
      EXPECT_THROW(check_archive(c.bytes, c.written), ArchiveFault) << c.what;
    }
  }
}

// A program folder with data, one photo and the settings, loaded in-process.
class CheckedArchives : public ::testing::Test {
 protected:
  fs::path dir = fresh_dir();
  App app{dir};
  fs::path cloud = dir / "cloud";
  std::string today = "Orvanta_Auto_" + today_str() + ".zip";

  CheckedArchives() {
    put_file(app.DATA_FILE, to_file_form(Json{{"version", 4},
                                              {"excelVersion", 0},
                                              {"data", Json{{"students", Json::array({Json{{"id", "ab1"}}})}}}}));
    put_file(app.MEDIA_DIR / "ab1_photo.jpg", PHOTO);
    load_store(app);
  }
  ~CheckedArchives() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Json setting(const char* name) {
    const Json cfg = backup_cfg(app);
    return cfg.contains(name) ? cfg[name] : Json();
  }
  // POST /api/backup-cfg {"action": "now"}.
  Reply backup_now() {
    Request req;
    req.method = "POST";
    req.target = req.path = "/api/backup-cfg";
    req.read_body = [](size_t) { return std::string("{\"action\": \"now\"}"); };
    return api_backup_cfg(app, req, {"", "admin", "POST"});
  }
  static Json reply_json(const Reply& r) {
    std::string body;
    for (const auto& piece : r.body) body += *piece;
    auto parsed = parse_json(body);
    return parsed ? *parsed : Json();
  }
  bool console_has(const std::string& text) {
    for (const std::string& line : app.console.queued())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(CheckedArchives, DamagedDailyArchiveIsRemovedReportedAndPrunesNothing) {
  std::vector<std::string> old;
  for (int d = 1; d <= 30; ++d) {
    put_file(app.BACKUP_DIR / day_zip(d), "an older archive");
    old.push_back(day_zip(d));
  }
  // The worker's run fails, and says so in its own line.
  app.archive_written = flip_photo_byte;
  auto_backup_turn(app);
  EXPECT_EQ(names_in(app.BACKUP_DIR), old);  // no damaged file, no .tmp, nothing pruned

  const Json status = setting("archiveStatus");
  ASSERT_TRUE(status.is_object()) << backup_cfg(app);
  EXPECT_EQ(status.size(), 3u);
  EXPECT_EQ(status["time"].get<std::string>().size(), 19u);
  EXPECT_EQ(status["ok"], false);
  const std::string error = status["error"];
  EXPECT_NE(error.find(today), std::string::npos) << error;
  EXPECT_NE(error.find("media/ab1_photo.jpg"), std::string::npos) << error;
  EXPECT_TRUE(console_has("] आपोआप बॅकअप झाला नाही: archive check: " + today));
  EXPECT_FALSE(console_has("तपासणीत खराब निघाली"));

  // "now" fails alike: 500 with the reason, and no archive to show.
  Reply now = backup_now();
  EXPECT_EQ(now.status, 500);
  const Json reply = reply_json(now);
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply.value("error", "").rfind("archive check: " + today, 0), 0u) << reply;
  EXPECT_EQ(names_in(app.BACKUP_DIR), old);

  // The next run writes the day's archive again, and only a sound one prunes.
  app.archive_written = nullptr;
  ASSERT_TRUE(auto_zip_backup(app, false).has_value());
  const std::vector<std::string> kept = names_in(app.BACKUP_DIR);
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front(), day_zip(2));
  EXPECT_EQ(kept.back(), today);
  // Sound: every entry reads back whole and holds what a build makes now
  // (backup_info.json carries the second of its build, so only its name is
  // compared: a slow run may cross a second between the two builds).
  const std::vector<ZipWritten> found = archive_entries(slurp(app.BACKUP_DIR / today));
  const std::vector<ZipWritten> fresh = build_backup_zip(app).written;
  ASSERT_EQ(found.size(), fresh.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, fresh[i].name);
    if (found[i].name == "backup_info.json") continue;
    EXPECT_EQ(found[i].size, fresh[i].size) << found[i].name;
    EXPECT_EQ(found[i].crc, fresh[i].crc) << found[i].name;
  }
  EXPECT_EQ(setting("archiveStatus")["ok"], true);
  EXPECT_FALSE(setting("archiveStatus").contains("error"));
}

TEST_F(CheckedArchives, DamagedRerunNeverReplacesTheDaysSoundArchiveOrItsCopy) {
  fs::create_directories(cloud);
  put_file(app.BACKUP_CFG, to_file_form(Json{{"copyDir", path_text(cloud)}}));
  ASSERT_TRUE(auto_zip_backup(app, true).has_value());
  const std::string sound = slurp(app.BACKUP_DIR / today);
  ASSERT_EQ(slurp(cloud / today), sound);

  put_file(app.MEDIA_DIR / "zz9_photo.jpg", PHOTO);  // the forced run has more to say
  app.archive_written = flip_photo_byte;
  EXPECT_THROW(auto_zip_backup(app, true), ArchiveFault);
  EXPECT_EQ(slurp(app.BACKUP_DIR / today), sound);
  EXPECT_EQ(names_in(app.BACKUP_DIR), (std::vector<std::string>{today}));  // no .tmp left
  EXPECT_EQ(setting("archiveStatus")["ok"], false);

  // A sound archive whose copy fails its check leaves the earlier copy.
  app.archive_written = [&](const fs::path& p) {
    if (p.parent_path() == cloud) flip_photo_byte(p);
  };
  ASSERT_TRUE(auto_zip_backup(app, true).has_value());
  EXPECT_NE(slurp(app.BACKUP_DIR / today), sound);
  EXPECT_EQ(slurp(cloud / today), sound);
  EXPECT_EQ(names_in(cloud), (std::vector<std::string>{today}));
  app.archive_written = nullptr;
}

TEST_F(CheckedArchives, DamagedCopyInTheSecondFolderIsRemovedAndPrunesNothing) {
  std::vector<std::string> old;
  for (int d = 1; d <= 30; ++d) {
    put_file(cloud / day_zip(d), "an older copy");
    old.push_back(day_zip(d));
  }
  put_file(app.BACKUP_CFG, to_file_form(Json{{"copyDir", path_text(cloud)}}));
  app.archive_written = [&](const fs::path& p) {
    if (p.parent_path() == cloud) flip_photo_byte(p);
  };
  ASSERT_TRUE(auto_zip_backup(app, true).has_value());
  EXPECT_EQ(names_in(app.BACKUP_DIR), (std::vector<std::string>{today}));  // the archive itself is sound
  EXPECT_EQ(names_in(cloud), old);

  const Json copy = setting("copyStatus");
  EXPECT_EQ(copy["ok"], false);
  EXPECT_NE(copy["error"].get<std::string>().find("differs from " + today), std::string::npos) << copy;
  const Json status = setting("archiveStatus");
  EXPECT_EQ(status["ok"], false);
  EXPECT_EQ(status["error"], copy["error"]);
  EXPECT_TRUE(console_has("ती काढून टाकली: archive check: " + today + ": differs from " + today));

  // A sound copy is taken and prunes the second folder as usual.
  app.archive_written = nullptr;
  ASSERT_TRUE(auto_zip_backup(app, true).has_value());
  EXPECT_EQ(names_in(cloud).size(), 30u);
  EXPECT_EQ(slurp(cloud / today), slurp(app.BACKUP_DIR / today));
  EXPECT_EQ(setting("copyStatus")["ok"], true);
  EXPECT_EQ(setting("archiveStatus")["ok"], true);
}

TEST_F(CheckedArchives, DamagedSafetyArchiveStopsTheRestoreBeforeAnythingIsReplaced) {
  const std::string data_before = slurp(app.DATA_FILE);
  const std::string upload = to_compact(Json{{"data", Json{{"students", Json::array()}}}});
  Request req;
  req.method = "POST";
  req.target = req.path = "/api/restore-zip";
  req.peer_ip = "127.0.0.1";
  req.read_body = [&](size_t) { return upload; };

  app.archive_written = flip_photo_byte;
  try {
    api_restore_zip(app, req, {"", "admin", "POST"});
    ADD_FAILURE() << "the restore went on";
  } catch (const ArchiveFault& e) {
    EXPECT_NE(std::string(e.what()).find("archive check: before_restore_"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(names_in(app.BACKUP_DIR).empty());  // neither the damaged archive nor a safety snapshot
  EXPECT_EQ(slurp(app.DATA_FILE), data_before);
  EXPECT_EQ(store_version(app), 4);
  EXPECT_EQ(slurp(app.MEDIA_DIR / "ab1_photo.jpg"), PHOTO);

  app.archive_written = nullptr;
  EXPECT_EQ(api_restore_zip(app, req, {"", "admin", "POST"}).status, 200);
  EXPECT_EQ(store_version(app), 5);
}

// A copy that failed (the second folder was a drive taken out) is tried
// again at every run of the day until one succeeds; after that the runs
// copy nothing more.
TEST_F(CheckedArchives, AFailedCopyIsTriedAgainUntilOneSucceeds) {
  put_file(app.BACKUP_CFG, to_file_form(Json{{"copyDir", path_text(cloud)}}));
  ASSERT_TRUE(auto_zip_backup(app, false).has_value());
  EXPECT_EQ(setting("copyStatus")["ok"], false);  // no such folder yet
  auto_backup_turn(app);
  EXPECT_EQ(setting("copyStatus")["ok"], false);
  EXPECT_FALSE(fs::exists(cloud));

  // Back again: the next run copies the day's archive, read back whole.
  fs::create_directories(cloud);
  auto_backup_turn(app);
  EXPECT_EQ(setting("copyStatus")["ok"], true) << setting("copyStatus");
  EXPECT_EQ(slurp(cloud / today), slurp(app.BACKUP_DIR / today));
  fs::remove(cloud / today);
  auto_backup_turn(app);
  EXPECT_FALSE(fs::exists(cloud / today));

  // An archive that no longer reads back is not copied: the status says why.
  put_file(app.BACKUP_CFG, to_file_form(Json{{"copyDir", path_text(cloud)}, {"copyStatus", Json{{"ok", false}}}}));
  flip_photo_byte(app.BACKUP_DIR / today);
  auto_backup_turn(app);
  const Json status = setting("copyStatus");
  EXPECT_EQ(status["ok"], false);
  EXPECT_NE(status.value("error", "").find("media/ab1_photo.jpg"), std::string::npos) << status;
  EXPECT_TRUE(names_in(cloud).empty());
  EXPECT_FALSE(console_has("आपोआप बॅकअप झाला नाही"));  // a copy's failure is no failed run
}

}  // namespace
}  // namespace orv
