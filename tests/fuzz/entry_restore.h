// The upload restore (POST /api/restore-zip) on arbitrary bytes, run whole
// on a program folder laid afresh for every input. A refused upload writes
// nothing and changes nothing in memory; an accepted one leaves a usable
// program folder: the safety copies hold the state from before, every state
// file reads back, the data file is what the server holds, at least one
// administrator can still sign in, and nothing lies outside the folder's
// known places.
#pragma once

#include "accounts/accounts.h"
#include "backup/archive.h"
#include "backup/zip_io.h"
#include "files/media.h"
#include "common.h"
#include "app/app.h"
#include "base/http_types.h"
#include "store/data_store.h"
#include "base/json.h"

#include <string>
#include <string_view>

namespace orv::fuzz {

namespace restore_detail {

inline const char* STORE_FILE = R"({"version": 7, "excelVersion": 6, "data": {"students": [{"id": "S0001", "name": "अनिता"}], "followups": [], "courses": [{"name": "DTP"}], "settings": {"name": "x"}}, "savedBy": "admin", "savedAt": "2025-01-02 10:00:00"})";
inline const char* USERS_FILE = R"({"admin": {"name": "Admin", "role": "admin", "salt": "00", "hash": "11"}, "telecaller1": {"name": "T1", "role": "user", "salt": "22", "hash": "33"}})";

// The program folder before each run.
inline void lay_folder(const App& app) {
  put_file(app.DATA_FILE, to_file_form(*parse_json(STORE_FILE)));
  put_file(app.USERS_FILE, to_file_form(*parse_json(USERS_FILE)));
  put_file(app.BRAND_FILE, R"({"name": "संस्था", "tagline": "t"})");
  put_file(app.LOGO_FILE, std::string("\x89PNG\r\n\x1a\n", 8) + "logo");
  put_file(app.MEDIA_DIR / "ST0001_photo.jpg", "\xFF\xD8old photo");
  put_file(app.AUDIT_FILE, "");
  fs::create_directories(app.BACKUP_DIR);
}

inline bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool has_admin(const Json& users) {
  if (!users.is_object()) return false;
  for (const Json& rec : users)
    if (rec.is_object() && rec.contains("role") && rec["role"] == "admin" && rec.contains("hash") &&
        rec["hash"].is_string() && !rec["hash"].get_ref<const std::string&>().empty())
      return true;
  return false;
}

}  // namespace restore_detail

inline void restore(std::string_view input) {
  using namespace restore_detail;
  const fs::path dir = scratch_dir("restore");
  App app(dir);
  lay_folder(app);
  load_store(app);
  load_users(app);
  const auto files_before = tree(dir);
  const std::string store_before = to_compact(app.STORE.doc);
  const std::string users_before = to_compact(app.USERS);

  Request req;
  req.method = "POST";
  req.target = "/api/restore-zip";
  req.path = req.target;
  req.peer_ip = "127.0.0.1";
  const std::string body(input);
  req.read_body = [&](size_t limit) -> std::string {
    if (body.size() > limit) throw BodyTooLarge();
    return body;
  };

  Reply reply = api_restore_zip(app, req, {"", "admin", "POST"});
  std::string reply_text;
  for (const auto& piece : reply.body) reply_text += *piece;
  auto files_after = tree(dir);

  if (reply.status != 200) {
    FUZZ_CHECK(reply.status == 400 && reply_text == R"({"error": "bad backup"})",
               "refusal " + std::to_string(reply.status) + " " + reply_text);
    FUZZ_CHECK(files_after == files_before, "a refused upload changed the program folder");
    FUZZ_CHECK(to_compact(app.STORE.doc) == store_before && to_compact(app.USERS) == users_before,
               "a refused upload changed the state in memory");
    return;
  }

  auto answer = parse_json(reply_text);
  FUZZ_CHECK(answer && answer->is_object() && answer->contains("keep"), "reply: " + reply_text);
  const std::string keep = (*answer)["keep"].get<std::string>();

  // Only the folder's known places, and no file left half way.
  for (const auto& [rel, bytes] : files_after) {
    FUZZ_CHECK(!ends_with(rel, ".tmp"), "left behind: " + rel);
    bool known = rel == "data.json" || rel == "users.json" || rel == "branding.json" || rel == "logo.png" ||
                 rel == "audit.jsonl" || rel == "backups/" || rel == "media/";
    if (rel.rfind("backups/", 0) == 0 && rel.find('/', 8) == std::string::npos) known = true;
    if (rel.rfind("media/", 0) == 0 && rel.size() > 6) known = is_media_name(rel.substr(6));
    FUZZ_CHECK(known, "unexpected file after a restore: " + rel);
  }

  // The safety snapshot and the safety archive hold the state from before.
  auto snapshot = parse_json(files_after["backups/" + keep]);
  FUZZ_CHECK(snapshot && to_compact(*snapshot) == store_before, "safety snapshot differs from the state before");
  const std::string zip_name = "backups/" + keep.substr(0, keep.size() - 5) + ".zip";
  FUZZ_CHECK(files_after.count(zip_name), "no safety archive " + zip_name);
  {
    ZipReader z(files_after[zip_name]);
    bool found = false;
    for (const ZipEntry& e : z.entries())
      if (e.name == "data.json") {
        found = true;
        FUZZ_CHECK(z.read(e) == store_before, "safety archive's data differs from the state before");
      }
    FUZZ_CHECK(found, "safety archive without data.json");
  }

  // The data file is what the server now holds, and the server can use it.
  auto stored = parse_json(files_after["data.json"]);
  FUZZ_CHECK(stored && stored->is_object(), "data.json does not read back");
  FUZZ_CHECK(to_compact(*stored) == to_compact(app.STORE.doc), "data.json differs from the store in memory");
  FUZZ_CHECK((*stored)["data"].is_object() && (*stored)["data"]["students"].is_array(), "restored data lacks students");
  App again(dir);
  load_store(again);
  FUZZ_CHECK(to_compact(again.STORE.doc) == to_compact(app.STORE.doc), "data.json loads as another store");

  // The account table still lets an administrator in.
  auto users = parse_json(files_after["users.json"]);
  FUZZ_CHECK(users && to_compact(*users) == to_compact(app.USERS), "users.json differs from the table in memory");
  FUZZ_CHECK(has_admin(*users), "no administrator can sign in after the restore");
  load_users(again);

  for (const char* f : {"branding.json"})
    if (files_after.count(f)) FUZZ_CHECK(parse_json(files_after[f]).has_value(), std::string(f) + " does not read back");
}

}  // namespace orv::fuzz
