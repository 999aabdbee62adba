// The upload restore in-process, with a writer that fails like a full disk:
// whichever replacement file cannot be written, nothing is replaced, on disk
// or in memory, and no staging file is left behind.
#include "backup/archive.h"

#include "base/fs.h"
#include "base/http_types.h"
#include "base/platform.h"
#include "store/data_store.h"
#include "support/test_support.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

namespace orv {
namespace {

fs::path fresh_dir() {
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path p = fs::temp_directory_path() / ("orv_restore_test_" + std::to_string(rng()));
  fs::create_directories(p);
  return p;
}

const std::string PNG = "\x89PNG\r\n\x1a\n";

// `length` lower-case hexadecimal digits that differ with `tag`.
std::string hex_of(const std::string& tag, size_t length) {
  std::string out;
  for (unsigned char c : tag) out += "0123456789abcdef"[c % 16];
  out.resize(length, 'a');
  return out;
}

// A program folder holding a store, accounts, brand, logo and media.
struct Folder {
  fs::path dir = fresh_dir();
  App app{dir};

  Folder(const std::string& tag, std::int64_t version, const std::map<std::string, std::string>& media) {
    app.STORE.doc = Json{{"version", version}, {"excelVersion", 0},
                         {"data", Json{{"students", Json::array({Json{{"id", tag}}})}}}};
    {
      LockHold hold(app.LOCK);
      write_store_copy(app, app.DATA_FILE);
    }
    // A salt and hash of the server's form, told apart by the tag.
    app.USERS = Json{{"admin", Json{{"role", "admin"}, {"salt", hex_of(tag, 32)}, {"hash", hex_of(tag, 64)}}}};
    write_json(app.USERS_FILE, app.USERS);
    write_json(app.BRAND_FILE, Json{{"name", tag}, {"tagline", tag}});
    write_file_atomic(app.LOGO_FILE, PNG + tag);
    fs::create_directories(app.MEDIA_DIR);
    for (const auto& [name, bytes] : media) write_file_atomic(app.MEDIA_DIR / name, bytes);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Every file outside the backups folder, by its path in the folder.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const auto rel = fs::relative(e.path(), dir).generic_string();
      if (rel.rfind("backups/", 0) == 0) continue;
      read_file(e.path(), out[rel]);
    }
    return out;
  }
};

Request upload(std::string body) { return testsupport::post_request("/api/restore-zip", std::move(body)); }

TEST(UploadRestore, AFailedWriteReplacesNothing) {
  Folder source("NEW", 7, {{"ab1_photo.jpg", "new photo 1"}, {"ab2_photo.jpg", "new photo 2"}});
  const std::string archive = build_backup_zip(source.app).bytes;

  // Each file the restore replaces: the program folder's in the order it
  // writes them, then the media files, written side by side.
  for (const std::string failing : {"data.json.restore.tmp", "users.json.restore.tmp", "branding.json.restore.tmp",
                                    "logo.png.restore.tmp", "ab1_photo.jpg.restore.tmp", "ab2_photo.jpg.restore.tmp"}) {
    Folder target("OLD", 2, {{"ab1_photo.jpg", "old photo 1"}, {"zz9_photo.jpg", "old photo 9"}});
    const auto before = target.files();
    const Json users_before = target.app.USERS;
    std::atomic<int> writes{0};
    auto full_disk = [&](const fs::path& p, const platform::PieceSource& source) {
      ++writes;
      if (path_text(p.filename()) != failing) return platform::write_durable(p, source);
      // Half the bytes land, then the disk is full.
      std::string bytes;
      source([&](std::span<const std::string_view> pieces) {
        for (std::string_view piece : pieces) bytes += piece;
      });
      platform::write_durable(p, std::string_view(bytes).substr(0, bytes.size() / 2));
      throw std::system_error(std::make_error_code(std::errc::no_space_on_device), path_text(p));
    };
    Request req = upload(archive);
    try {
      api_restore_zip_with(target.app, req, {"", "admin", "POST"}, full_disk);
      ADD_FAILURE() << failing << ": the restore succeeded";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(failing), std::string::npos) << e.what();
    }
    EXPECT_GT(writes, 0);
    EXPECT_EQ(target.files(), before) << failing;  // no file replaced or removed, no staging file left
    EXPECT_EQ(target.app.STORE.doc["version"], 2) << failing;
    EXPECT_EQ(target.app.STORE.doc["data"]["students"][0]["id"], "OLD") << failing;
    EXPECT_EQ(target.app.USERS, users_before) << failing;
    // The safety archive stands; the safety snapshot is written only with
    // the replacement, which never came.
    bool safety = false;
    for (const auto& e : fs::directory_iterator(target.app.BACKUP_DIR)) {
      const std::string name = path_text(e.path().filename());
      EXPECT_NE(e.path().extension(), ".json") << name;
      safety |= name.rfind("before_restore_", 0) == 0 && e.path().extension() == ".zip";
    }
    EXPECT_TRUE(safety) << failing;
  }

  // With room on the disk the same restore replaces everything at once.
  Folder target("OLD", 2, {{"ab1_photo.jpg", "old photo 1"}, {"zz9_photo.jpg", "old photo 9"}});
  Request req = upload(archive);
  Reply r = api_restore_zip(target.app, req, {"", "admin", "POST"});
  ASSERT_EQ(r.status, 200);
  auto after = target.files();
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"audit.jsonl", after["audit.jsonl"]},
                                                         {"branding.json", source.files()["branding.json"]},
                                                         {"data.json", after["data.json"]},
                                                         {"logo.png", PNG + "NEW"},
                                                         {"media/ab1_photo.jpg", "new photo 1"},
                                                         {"media/ab2_photo.jpg", "new photo 2"},
                                                         {"users.json", source.files()["users.json"]}}));
  EXPECT_EQ(parse_json(after["data.json"])->at("version"), 3);
  EXPECT_EQ(parse_json(after["data.json"])->at("data")["students"][0]["id"], "NEW");
  EXPECT_EQ(target.app.STORE.doc["version"], 3);
  EXPECT_EQ(target.app.USERS, source.app.USERS);
}

// The files are staged before LOCK is taken, so a save, an upload or any
// other writer may come between the staging and the replacement. Their own
// name.tmp files never meet the restore's staging files, and the restore
// still leaves the state it would have left after them: its version follows
// the save's, the store's other members are the latest, the media folder
// matches the archive.
TEST(UploadRestore, WritersBetweenTheStagingAndTheLockAreFollowed) {
  Folder source("NEW", 7, {{"ab1_photo.jpg", "new photo 1"}, {"ab2_photo.jpg", "new photo 2"}});
  const std::string archive = build_backup_zip(source.app).bytes;
  Folder target("OLD", 2, {{"ab1_photo.jpg", "old photo 1"}});
  App& app = target.app;

  std::once_flag meddled;
  auto meddle = [&] {
    // A save (version 2 to 3), a new spreadsheet version, and media uploads
    // of a name the archive holds and of one it does not, each written
    // through its own name.tmp under LOCK as those endpoints do.
    Request save = testsupport::post_request(
        "/api/data", to_compact(Json{{"ops", Json{{"students", Json{{"up", Json::array({Json{{"id", "SAVED"}}})}}}}}}));
    ASSERT_EQ(api_save(app, save, {"", "admin", "POST"}).status, 200);
    set_excel_version(app, 9);
    LockHold hold(app.LOCK);
    write_file_atomic(app.MEDIA_DIR / "ab1_photo.jpg", "uploaded meanwhile");
    write_file_atomic(app.MEDIA_DIR / "zz8_photo.jpg", "uploaded meanwhile");
  };
  auto write = [&](const fs::path& p, const platform::PieceSource& source) {
    platform::write_durable(p, source);
    if (path_text(p.filename()) == "ab2_photo.jpg.restore.tmp") std::call_once(meddled, meddle);
  };
  Request req = upload(archive);
  Reply r = api_restore_zip_with(app, req, {"", "admin", "POST"}, write);
  ASSERT_EQ(r.status, 200);

  EXPECT_EQ(app.STORE.doc["version"], 4);
  EXPECT_EQ(app.STORE.doc["excelVersion"], 9);
  EXPECT_EQ(app.STORE.doc["data"]["students"], Json::array({Json{{"id", "NEW"}}}));
  std::string file;
  ASSERT_TRUE(read_file(app.DATA_FILE, file));
  EXPECT_EQ(parse_json(file), app.STORE.doc);
  auto after = target.files();
  after.erase("audit.jsonl");
  after.erase("data.json");
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"branding.json", source.files()["branding.json"]},
                                                         {"logo.png", PNG + "NEW"},
                                                         {"media/ab1_photo.jpg", "new photo 1"},
                                                         {"media/ab2_photo.jpg", "new photo 2"},
                                                         {"users.json", source.files()["users.json"]}}));
  // The safety snapshot holds the state the restore replaced: the save's.
  std::string reply;
  for (const auto& piece : r.body) reply += *piece;
  const std::string keep = parse_json(reply)->at("keep");
  Json safety = read_json(app.BACKUP_DIR / keep, nullptr);
  EXPECT_EQ(safety["version"], 3);
  EXPECT_EQ(safety["data"]["students"].back()["id"], "SAVED");
}

// A restore that never ended (the process stopped) leaves staging files and
// second names of old files behind; the next restore takes them away, and
// leaves other writers' .tmp files alone.
TEST(UploadRestore, LeftoversOfARestoreThatNeverEndedGo) {
  Folder source("NEW", 7, {{"ab1_photo.jpg", "new photo 1"}});
  const std::string archive = build_backup_zip(source.app).bytes;
  Folder target("OLD", 2, {{"ab1_photo.jpg", "old photo 1"}});
  for (const char* left : {"data.json.restore.tmp", "logo.png.restore.old", "media/ab5_photo.jpg.restore.tmp",
                           "media/ab6_photo.jpg.restore.old", "media/ab7_photo.jpg.tmp"})
    write_file_atomic(target.dir / left, "left behind");
  Request req = upload(archive);
  ASSERT_EQ(api_restore_zip(target.app, req, {"", "admin", "POST"}).status, 200);
  auto after = target.files();
  EXPECT_EQ(after.count("data.json.restore.tmp") + after.count("logo.png.restore.old") +
                after.count("media/ab5_photo.jpg.restore.tmp") + after.count("media/ab6_photo.jpg.restore.old"),
            0u);
  EXPECT_EQ(after["media/ab7_photo.jpg.tmp"], "left behind");
  EXPECT_EQ(after["media/ab1_photo.jpg"], "new photo 1");
}

// The journal of a restore is completed only while one of its staging files
// is left; once every one was renamed, files it names (a photo uploaded
// again since, say) stay. A journal that is not one this program writes,
// or whose names lead out of the folder, is refused and nothing is touched.
TEST(UploadRestore, JournalsCompleteOnlyTheirOwnUnfinishedBatch) {
  Folder f("OLD", 2, {{"ab1_photo.jpg", "photo 1"}, {"ab2_photo.jpg", "photo 2"}});
  const std::string renames_and_removals =
      R"({"renames": ["data.json", "media/ab3_photo.jpg"], "removals": ["media/ab2_photo.jpg"]})";
  write_file_atomic(f.app.RESTORE_JOURNAL, renames_and_removals);
  auto before = f.files();
  EXPECT_EQ(finish_pending_restore(f.app), 0u);  // nothing was left to rename: the batch had ended
  before.erase("restore_journal.json");
  EXPECT_EQ(f.files(), before);

  write_file_atomic(f.dir / "media" / "ab3_photo.jpg.restore.tmp", "photo 3");
  write_file_atomic(f.app.RESTORE_JOURNAL, renames_and_removals);
  EXPECT_EQ(finish_pending_restore(f.app), 2u);  // one removal, one rename (data.json had gone before)
  auto after = f.files();
  EXPECT_EQ(after.count("media/ab2_photo.jpg") + after.count("restore_journal.json"), 0u);
  EXPECT_EQ(after["media/ab3_photo.jpg"], "photo 3");

  write_file_atomic(f.dir / "users.json.restore.tmp", "staged");
  for (const char* damaged : {"", "{\"renames\": [\"users.json\"]", "[]", R"({"renames": ["users.json"]})",
                              R"({"renames": ["../users.json"], "removals": []})",
                              R"({"renames": ["users.json"], "removals": ["media/../data.json"]})",
                              R"({"renames": ["users.json"], "removals": ["media\\ab1_photo.jpg"]})",
                              R"({"renames": ["users.json"], "removals": ["C:ab1_photo.jpg"]})",
                              R"({"renames": [7], "removals": []})"}) {
    write_file_atomic(f.app.RESTORE_JOURNAL, damaged);
    const auto laid = f.files();
    EXPECT_THROW(finish_pending_restore(f.app), std::runtime_error) << damaged;
    EXPECT_EQ(f.files(), laid) << damaged;
  }
}

}  // namespace
}  // namespace orv
