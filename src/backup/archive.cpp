#include "backup/archive.h"

#include "audit/audit.h"
#include "backup/archive_check.h"
#include "audit/audit_entry.h"
#include "backup/snapshots.h"
#include "backup/zip_io.h"
#include "files/brand.h"
#include "files/media.h"
#include "base/fs.h"
#include "backup/staged_files.h"
#include "store/data_store.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace orv {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Adds the file at `p` as entry `name` with the file's own time, when it is
// a regular file. A file that vanishes between the check and the read is
// left out; one that is there but cannot be read fails the build.
void add_file(ZipWriter& w, const std::string& name, const fs::path& p, bool deflate) {
  if (!is_regular(p)) return;
  std::string bytes;
  if (!read_file(p, bytes)) {
    if (!is_regular(p)) return;
    throw std::runtime_error("cannot read " + path_text(p));
  }
  w.add(name, std::move(bytes), deflate, mtime_seconds(p));
}

// The media file names in `dir`, ascending; none when it does not exist. A
// folder that cannot be listed throws (folder_names): never an empty folder.
std::vector<std::string> media_names(const fs::path& dir) {
  std::vector<std::string> names = folder_names(dir);
  std::erase_if(names, [](const std::string& n) { return !is_media_name(n); });
  return names;
}

// Writes the safety archive. A failure to build or write it is ignored and
// leaves no file under `target` (it is written through target.tmp and
// renamed when whole). One that does not read back as built is never
// renamed into place and throws ArchiveFault: the restore must not go on
// without the safety copy it believes it has.
void write_safety_archive(App& app, const fs::path& target) {
  try {
    const BackupZip built = build_backup_zip(app);
    write_file_atomic(target, built.bytes,
                      [&](const fs::path& tmp) { check_archive_file(app, tmp, built.written, {}, target); });
  } catch (const ArchiveFault&) {
    throw;
  } catch (...) {
  }
}

// What a restore takes from the upload.
struct Upload {
  Json store;
  bool archive = false;
  std::optional<std::string> users, branding, logo;
  std::vector<std::pair<std::string, std::string>> media;  // file name, bytes
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The entries a restore takes from an archive: the first entry of each name.
// Nothing when the archive cannot be read or fails a check.
std::optional<Upload> read_archive(std::string_view body) {
  try {
    ZipReader z(body);
    const ZipEntry *data = nullptr, *users = nullptr, *branding = nullptr, *logo = nullptr;
    std::vector<const ZipEntry*> media;
    std::set<std::string> media_seen;
    for (const ZipEntry& e : z.entries()) {
      if (e.name == "data.json") {
        if (!data) data = &e;
      } else if (e.name == "users.json") {
        if (!users) users = &e;
      } else if (e.name == "branding.json") {
        if (!branding) branding = &e;
      } else if (e.name == "logo.png") {
        if (!logo) logo = &e;
      } else if (starts_with(e.name, "media/")) {
        std::string name = e.name.substr(6);
        if (is_media_name(name) && media_seen.insert(name).second) media.push_back(&e);
      }
    }
    if (!data) return std::nullopt;

    // The declared sizes bound what reading may produce (the reader refuses
    // an entry that inflates beyond its header), so checking them here keeps
    // a small upload from unpacking into more memory than the limit.
    std::uint64_t total = 0;
    auto count = [&](const ZipEntry* e) {
      if (!e) return true;
      if (e->size > RESTORE_UNPACKED_LIMIT - total) return false;
      total += e->size;
      return true;
    };
    if (!count(data) || !count(users) || !count(branding) || !count(logo)) return std::nullopt;
    for (const ZipEntry* e : media)
      if (!count(e)) return std::nullopt;

    Upload up;
    up.archive = true;
    // No byte-order mark here: the archive's data.json is written without one.
    auto parsed = parse_json(z.read(*data));
    if (!parsed) return std::nullopt;
    up.store = std::move(*parsed);
    if (users) up.users = z.read(*users);
    if (branding) up.branding = z.read(*branding);
    if (logo) up.logo = z.read(*logo);
    for (const ZipEntry* e : media) up.media.emplace_back(e->name.substr(6), z.read(*e));
    return up;
  } catch (const ZipError&) {
    return std::nullopt;
  }
}

std::optional<Upload> read_upload(const std::string& body) {
  std::optional<Upload> up;
  if (starts_with(body, "PK")) {
    up = read_archive(body);
  } else {
    std::string_view text = body;
    if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = parse_json(text);
    if (parsed) {
      up.emplace();
      up->store = std::move(*parsed);
    }
  }
  if (!up) return std::nullopt;
  if (!is_restorable_store(up->store)) return std::nullopt;
  return up;
}

// The uploaded account table when it holds at least one administrator who
// can sign in (role "admin" and a non-empty hash); nothing otherwise.
std::optional<Json> accepted_users(const std::string& bytes) {
  auto v = parse_json(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  for (const auto& rec : *v) {
    if (!rec.is_object()) continue;
    auto role = rec.find("role");
    auto hash = rec.find("hash");
    if (role != rec.end() && role->is_string() && role->get_ref<const std::string&>() == "admin" && hash != rec.end() &&
        hash->is_string() && !hash->get_ref<const std::string&>().empty())
      return v;
  }
  return std::nullopt;
}

// The replacement step of a restore, after the safety copies, with LOCK held:
// every file it replaces (data, accounts, brand, logo, each media file) is
// written whole to its .tmp first; only when all are written are they renamed
// into place, the old media removed and the store and the account table in
// memory replaced. A failed write throws with nothing replaced, on disk or in
// memory. Returns the store's new version.
std::int64_t replace_restored_files(App& app, Upload& up, std::optional<Json>& users, const std::string& user,
                                    const StagedFiles::Writer& write) {
  StagedFiles batch(write);
  StoreState store = restored_store(app, std::move(up.store["data"]), user);
  batch.stage(app.DATA_FILE, [&](const platform::PieceSink& sink) { store_file_form(store, sink); });
  if (users) batch.stage(app.USERS_FILE, to_file_form(*users));
  if (up.branding) {
    auto b = parse_json(*up.branding);
    if (b && b->is_object() && is_set(*b, "name"))
      batch.stage(app.BRAND_FILE, to_file_form(brand_record(member_text(*b, "name"), member_text(*b, "tagline"))));
  }
  if (up.logo && is_png(*up.logo)) batch.stage(app.LOGO_FILE, *up.logo);
  if (up.archive) {
    make_dirs(app.MEDIA_DIR);
    for (const auto& [name, bytes] : up.media) batch.stage(app.MEDIA_DIR / u8path(name), bytes);
  }

  // Memory follows the files that reached their place, also when a rename
  // fails half-way (data.json is renamed first, users.json second).
  std::int64_t version = 0;
  auto follow = [&](std::size_t renamed) {
    if (renamed > 0) version = install_store(app, std::move(store));
    if (users && renamed > 1) app.USERS = std::move(*users);
  };
  try {
    batch.commit();
  } catch (...) {
    follow(batch.committed());
    throw;
  }
  follow(batch.committed());

  if (up.archive) {
    std::set<std::string> incoming;
    for (const auto& m : up.media) incoming.insert(m.first);
    for (const std::string& name : media_names(app.MEDIA_DIR)) {
      if (incoming.count(name)) continue;
      std::error_code ec;
      remove_file(app.MEDIA_DIR / u8path(name), ec);  // a failed removal is ignored
    }
  }
  return version;
}

// Restores run one at a time, so the stem picked for a safety archive stays
// free until its safety snapshot is written.
std::mutex& restore_serial() {
  static std::mutex m;
  return m;
}

}  // namespace

BackupZip build_backup_zip(App& app) {
  std::vector<Piece> store;
  std::string users;
  {
    Guard g(app.LOCK);
    store = store_compact_pieces(app);
    users = to_file_form(app.USERS);
  }
  std::string data;
  size_t size = 0;
  for (const Piece& p : store) size += p->size();
  data.reserve(size);
  for (const Piece& p : store) data += *p;
  const std::time_t now = std::time(nullptr);
  const Json info = {{"app", "Orvanta"}, {"version", APP_VERSION}, {"created", format_local(now, "%Y-%m-%d %H:%M:%S")}};
  ZipWriter w;
  w.add("backup_info.json", to_compact(info), true, now);
  w.add("data.json", std::move(data), true, now);
  w.add("users.json", std::move(users), true, now);
  add_file(w, "branding.json", app.BRAND_FILE, true);
  add_file(w, "logo.png", app.LOGO_FILE, true);
  if (is_dir(app.MEDIA_DIR))
    for (const std::string& name : media_names(app.MEDIA_DIR))
      add_file(w, "media/" + name, app.MEDIA_DIR / u8path(name), false);  // JPEGs: stored as they are
  BackupZip out;
  out.written = w.written();
  out.bytes = w.finish();
  return out;
}

Reply api_backup_zip(App& app, Request& req, const Caller& caller) {
  const std::string& user = caller.user;
  BackupZip built = build_backup_zip(app);
  // Checked before anything is sent or audited: a damaged download fails
  // with the reason instead of reaching the browser as a backup.
  check_archive(built.bytes, built.written);
  std::string bytes = std::move(built.bytes);
  const std::string name = "Orvanta_Backup_" + backup_stamp() + ".zip";
  write_audit(app, Json::array({audit_entry("backup", "data", name, name + " (डाउनलोड)")}), user,
              req.peer_ip);
  Reply r = Reply::bytes(200, std::move(bytes), "application/zip");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return r;
}

Reply api_restore_zip(App& app, Request& req, const Caller& caller) {
  return api_restore_zip_with(app, req, caller, StagedFiles::Writer());
}

Reply api_restore_zip_with(App& app, Request& req, const Caller& caller, const StagedFiles::Writer& write) {
  const std::string& user = caller.user;
  // Everything up to the safety copies only reads: a refused upload writes nothing.
  std::optional<Upload> up;
  {
    const std::string body = req.body();
    up = read_upload(body);
  }
  if (!up) return Reply::error(400, "bad backup");
  std::optional<Json> users = up->users ? accepted_users(*up->users) : std::nullopt;
  const size_t students = up->store["data"]["students"].size();

  std::lock_guard<std::mutex> serial(restore_serial());
  make_dirs(app.BACKUP_DIR);
  // One stem for the safety archive and the safety snapshot, free for both.
  const std::string stamp = backup_stamp();
  std::string stem = unique_backup_stem(app, "before_restore_", stamp, {".zip", ".json"});
  // Checked right after it is written: one that does not read back as built
  // ends the restore here with the reason (500), before anything is replaced.
  write_safety_archive(app, app.BACKUP_DIR / u8path(stem + ".zip"));

  std::int64_t version = 0;
  bool still_user = false;
  std::string keep;
  {
    Guard g(app.LOCK);
    // A snapshot restore may have taken the stem's .json meanwhile; the
    // safety archive then moves to a stem free for both.
    if (path_exists(app.BACKUP_DIR / u8path(stem + ".json"))) {
      std::string fresh = unique_backup_stem(app, "before_restore_", stamp, {".zip", ".json"});
      std::error_code ec;
      if (path_exists(app.BACKUP_DIR / u8path(stem + ".zip")))
        replace_file(app.BACKUP_DIR / u8path(stem + ".zip"), app.BACKUP_DIR / u8path(fresh + ".zip"), ec);
      stem = fresh;
    }
    keep = stem + ".json";
    write_store_copy(app, app.BACKUP_DIR / u8path(keep));

    version = replace_restored_files(app, *up, users, user, write);
    still_user = app.USERS.is_object() && app.USERS.contains(user);
  }

  write_audit(app,
              Json::array({audit_entry("restore", "data", "upload",
                                       fmt::format("बॅकअप फाइलमधून (आधीची स्थिती: {})", keep))}),
              user, req.peer_ip);
  app.log(fmt::format("  [{}] {} ने बॅकअप फाइलमधून डेटा परत आणला", now_str(), console_safe(user)));
  return Reply::json(200, Json{{"ok", true},
                               {"version", version},
                               {"keep", keep},
                               {"students", students},
                               {"media", up->media.size()},
                               {"users", users.has_value()},
                               {"stillUser", still_user}});
}

}  // namespace orv
