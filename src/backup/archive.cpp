#include "backup/archive.h"

#include "accounts/passwords.h"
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

// Writes the safety archive through target.tmp, renamed into place only
// when it reads back as built. Any failure to build, write or read it back
// ends the restore before anything is replaced (the reason goes to the
// reply): every restore must be undoable.
void write_safety_archive(App& app, const fs::path& target) {
  try {
    const BackupZip built = build_backup_zip(app);
    write_file_atomic(target, built.bytes,
                      [&](const fs::path& tmp) { check_archive_file(app, tmp, built.written, {}, target); });
  } catch (const ArchiveFault&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("safety archive {} not written: {}", path_text(target.filename()), e.what()));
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
// can sign in: role "admin" with a salt and a hash in the form the server
// writes them. A table without one would leave nobody able to restore again.
std::optional<Json> accepted_users(const std::string& bytes) {
  auto v = parse_json(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  for (const auto& rec : *v) {
    if (!rec.is_object()) continue;
    auto role = rec.find("role");
    if (role != rec.end() && role->is_string() && role->get_ref<const std::string&>() == "admin" &&
        has_password_form(rec))
      return v;
  }
  return std::nullopt;
}

// The store's members other than its client data: what a restored store
// takes over from STORE.
Json store_frame(App& app) {
  LockHold hold(app.LOCK);
  Json frame = Json::object();
  for (auto it = app.STORE.doc.begin(); it != app.STORE.doc.end(); ++it)
    if (it.key() != "data") frame[it.key()] = *it;
  return frame;
}

// Staging files are written on this many threads at once: each small file
// waits mostly for its own sync, and syncs in parallel share the disk's
// flushes.
constexpr unsigned STAGE_THREADS = 8;

// Every file a restore replaces (data, accounts, brand, logo, each media
// file), written whole to its staging file before LOCK is taken, so that
// the hold of LOCK is left with the safety snapshot, the renames and the
// removals. data.json alone depends on the current store (its version and
// the members other than the data): `frame` records what it was made from.
struct StagedRestore {
  explicit StagedRestore(const StagedFiles::Writer& write) : files(write) {}
  StagedFiles files;
  StoreState store;
  Json frame;
  std::size_t data_place = 0;
};

void stage_restore(App& app, StagedRestore& staged, Upload& up, const std::optional<Json>& users,
                   const std::string& user) {
  {
    // One hold: the frame is the one the store is made from.
    LockHold hold(app.LOCK);
    staged.frame = store_frame(app);
    staged.store = restored_store(app, std::move(up.store["data"]), user);
  }
  StagedFiles& batch = staged.files;
  // Restores run one at a time: what a restore that never ended left goes
  // (its journal first, so no start could take the new staging files for
  // the old batch's).
  StagedFiles::drop_journal(app.RESTORE_JOURNAL);
  StagedFiles::sweep_leftovers(app.BASE);
  // data.json is renamed first and users.json second (see put_in_place).
  staged.data_place =
      batch.stage(app.DATA_FILE, [&](const platform::PieceSink& sink) { store_file_form(staged.store, sink); });
  if (users) batch.stage(app.USERS_FILE, to_file_form(*users));
  if (up.branding) {
    auto b = parse_json(*up.branding);
    if (b && b->is_object() && is_set(*b, "name"))
      batch.stage(app.BRAND_FILE, to_file_form(brand_record(member_text(*b, "name"), member_text(*b, "tagline"))));
  }
  if (up.logo && is_png(*up.logo)) batch.stage(app.LOGO_FILE, *up.logo);
  if (up.archive) {
    make_dirs(app.MEDIA_DIR);
    StagedFiles::sweep_leftovers(app.MEDIA_DIR);
    std::vector<std::pair<fs::path, std::string_view>> media;
    media.reserve(up.media.size());
    for (const auto& [name, bytes] : up.media) media.emplace_back(app.MEDIA_DIR / u8path(name), bytes);
    batch.stage_all(media, STAGE_THREADS);
  }
  batch.keep_old_files();
}

// The replacement step of a restore, with LOCK held, after the safety
// snapshot: the staged files are renamed into place and the old media
// removed, as one batch that its journal lets the next start complete
// should the process end in the middle, and the store and the account
// table in memory replaced. A save (or any
// other change of the store) that came between the staging and LOCK made
// the staged data.json stale: it is made again here from the store as it
// now stands, so the restore's version follows the save's. Returns the
// store's new version.
std::int64_t put_in_place(App& app, StagedRestore& staged, const Upload& up, std::optional<Json>& users,
                          const std::string& user) {
  if (store_frame(app) != staged.frame) {
    staged.store = restored_store(app, std::move(staged.store.doc["data"]), user);
    staged.files.restage(staged.data_place,
                         [&](const platform::PieceSink& sink) { store_file_form(staged.store, sink); });
  }

  if (up.archive) {
    std::set<std::string> incoming;
    for (const auto& m : up.media) incoming.insert(m.first);
    for (const std::string& name : media_names(app.MEDIA_DIR))
      if (!incoming.count(name)) staged.files.remove_at_commit(app.MEDIA_DIR / u8path(name));
  }

  // Memory follows the files that reached their place, also when a rename
  // fails half-way (data.json is renamed first, users.json second).
  std::int64_t version = 0;
  auto follow = [&](std::size_t renamed) {
    if (renamed > 0) version = install_store(app, std::move(staged.store));
    if (users && renamed > 1) app.USERS = std::move(*users);
  };
  try {
    staged.files.commit(app.RESTORE_JOURNAL);
  } catch (...) {
    follow(staged.files.committed());
    throw;
  }
  follow(staged.files.committed());
  return version;
}

// Restores run one at a time, so the stem picked for a safety archive stays
// free until its safety snapshot is written.
std::mutex& restore_serial() {
  static std::mutex m;
  return m;
}

}  // namespace

bool restore_pending(const App& app) {
  // A journal whose presence cannot be told counts as there: its staging
  // files must not be swept, and the start that tries to complete it says
  // why it cannot.
  const auto info = file_info(app.RESTORE_JOURNAL, false);
  return !info || info->kind != FileKind::missing;
}

std::size_t finish_pending_restore(App& app) { return StagedFiles::finish_pending(app.RESTORE_JOURNAL); }

void sweep_restore_leftovers(App& app) {
  if (restore_pending(app)) return;  // its staged files are the ones it still renames
  // Only room on the disk is at stake here: a folder that cannot be listed
  // keeps its leftovers until the next restore.
  for (const fs::path& dir : {app.BASE, app.MEDIA_DIR}) {
    try {
      StagedFiles::sweep_leftovers(dir);
    } catch (const std::system_error&) {
    }
  }
}

BackupZip build_backup_zip(App& app) {
  std::vector<Piece> store;
  std::string users;
  {
    LockHold hold(app.LOCK);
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
  // Without its safety archive the restore goes no further (500 with the reason).
  write_safety_archive(app, app.BACKUP_DIR / u8path(stem + ".zip"));

  // Everything the restore writes but the safety snapshot, before LOCK: a
  // failed write ends the restore here with nothing replaced.
  StagedRestore staged(write);
  stage_restore(app, staged, *up, users, user);

  std::int64_t version = 0;
  bool still_user = false;
  std::string keep;
  {
    LockHold hold(app.LOCK);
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

    version = put_in_place(app, staged, *up, users, user);
    still_user = app.USERS.is_object() && app.USERS.contains(user);
  }
  staged.files.free_old_files();  // the replaced and removed files, after LOCK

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
