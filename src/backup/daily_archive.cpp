#include "backup/daily_archive.h"

#include "backup/archive.h"
#include "backup/archive_check.h"
#include "backup/snapshots.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orv {

namespace {


inline constexpr std::size_t COPY_DIR_CHARS = 300;
inline constexpr std::size_t ERROR_CHARS = 200;
inline constexpr const char* PROBE_NAME = ".orvanta_test";

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The second folder as given (stored or requested): text, trimmed; "" for none.
std::string folder_text(const Json& obj) { return is_set(obj, "copyDir") ? trim(member_text(obj, "copyDir")) : ""; }

// Writes the probe file into `dir` and removes it again.
bool probe_writable(const fs::path& dir) {
  const fs::path probe = dir / PROBE_NAME;
  std::error_code ec;
  try {
    platform::write_durable(probe, "ok");
  } catch (const std::exception&) {
    remove_file(probe, ec);
    return false;
  }
  return remove_file(probe, ec) && !ec;
}

// The failure's text within ERROR_CHARS characters. A platform failure
// names the path first and the reason after it ("<path>: <reason>"); when a
// long path would push the reason past the cut, the path loses its start
// instead, so the reason always stays whole.
std::string failure_text(const std::exception& e) {
  std::string text = e.what();
  if (text.empty()) return "copy failed";
  if (char_count(text) <= ERROR_CHARS) return text;
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const std::string reason = ": " + se->code().message();
    const size_t reason_chars = char_count(reason);
    if (text.size() > reason.size() && text.ends_with(reason) && reason_chars + 1 < ERROR_CHARS) {
      const std::string_view path(text.data(), text.size() - reason.size());
      const size_t keep = ERROR_CHARS - reason_chars - 1;  // one for the "…" in front
      const size_t drop = char_count(path) - keep;
      return "\u2026" + drop_chars(path, drop) + reason;
    }
  }
  return cut_chars(text, ERROR_CHARS);
}

// The settings for a run that goes by them or rewrites them. A file that is
// there but cannot be read just now (a failing disk) fails the run: taken as
// empty, the copy to the second folder would be skipped without a word, or
// the file replaced without the folder and every other member it holds.
// One that reads but holds no settings object counts as empty (backup_cfg).
Json backup_cfg_checked(App& app) {
  std::string bytes;
  if (!read_file(app.BACKUP_CFG, bytes)) {
    if (path_exists(app.BACKUP_CFG)) throw std::runtime_error("cannot read " + path_text(app.BACKUP_CFG));
    return Json::object();
  }
  auto cfg = parse_json(bytes);
  return cfg && cfg->is_object() ? std::move(*cfg) : Json::object();
}

// Records the outcome of an archive check as the settings' "archiveStatus"
// ("error" only with a fault). A sound archive is recorded only in a
// settings file that already exists: a fresh installation gets no settings
// file just to say that all is well.
void record_archive_status(App& app, const std::string& fault) {
  LockHold hold(app.LOCK);
  if (fault.empty() && !path_exists(app.BACKUP_CFG)) return;
  Json status = {{"time", now_str()}, {"ok", fault.empty()}};
  if (!fault.empty()) status["error"] = cut_chars(fault, ERROR_CHARS);
  Json cfg = backup_cfg_checked(app);
  cfg["archiveStatus"] = std::move(status);
  write_json(app.BACKUP_CFG, cfg);
}

// record_archive_status for a run that goes on whatever becomes of the
// record: a settings file that cannot be written never stops the copy to
// the second folder. Its failure is said on the console.
void note_archive_status(App& app, const std::string& fault) {
  try {
    record_archive_status(app, fault);
  } catch (const std::exception& e) {
    app.log(fmt::format("  [{}] backup_settings.json मध्ये तपासणीची नोंद लिहिता आली नाही: {}", now_str(),
                        console_safe(e.what())));
  }
}

// A copy in the second folder that failed its check: said on the console
// and in the settings, whoever started the run.
void report_copy_fault(App& app, const std::string& fault) {
  app.log(fmt::format("  [{}] बॅकअप फाइल तपासणीत खराब निघाली, ती काढून टाकली: {}", now_str(), console_safe(fault)));
  note_archive_status(app, fault);
}

// Whether the last copy to the second folder failed (a drive taken out,
// say) while a second folder is still set: the day's archive is then copied
// again at the next run.
bool copy_failed(const Json& cfg) {
  if (folder_text(cfg).empty()) return false;
  auto status = cfg.find("copyStatus");
  if (status == cfg.end() || !status->is_object()) return false;
  auto ok = status->find("ok");
  return ok != status->end() && ok->is_boolean() && !ok->get<bool>();
}

// Copies `archive` into the second folder and records the copy status.
// `written`: the entries the archive was built from; null for an archive
// copied again later, whose entries are then read from the archive itself.
void copy_archive(App& app, const fs::path& archive, const std::vector<ZipWritten>* written) {
  const std::string folder = folder_text(backup_cfg_checked(app));
  if (folder.empty()) return;
  Json status = {{"time", now_str()}};
  std::string error, fault;
  // The copy may be slow (a network or synchronised folder): it runs
  // without LOCK; only the status update below takes it.
  try {
    const fs::path dir = u8path(folder);
    if (!is_dir(dir)) throw std::runtime_error("फोल्डर सापडला नाही: " + folder);
    std::vector<ZipWritten> read_back;
    if (!written) {
      std::string bytes;
      if (!read_file(archive, bytes)) throw std::runtime_error("cannot read " + path_text(archive));
      read_back = archive_entries(bytes);
      written = &read_back;
    }
    // A copy that is not the archive byte for byte replaces nothing and
    // prunes nothing in the second folder.
    const fs::path copy = dir / archive.filename();
    copy_file_atomic(archive, copy,
                     [&](const fs::path& tmp) { check_archive_file(app, tmp, *written, archive, copy); });
    prune_names(dir, auto_zips(dir), AUTO_ZIP_KEEP);
  } catch (const ArchiveFault& e) {
    fault = e.what();
    error = failure_text(e);
  } catch (const std::exception& e) {
    error = failure_text(e);
  }
  status["ok"] = error.empty();
  if (!error.empty()) status["error"] = error;

  {
    LockHold hold(app.LOCK);
    Json cfg = backup_cfg_checked(app);
    cfg["copyStatus"] = std::move(status);
    write_json(app.BACKUP_CFG, cfg);
  }
  if (!fault.empty()) report_copy_fault(app, fault);
}

Json backup_status(App& app) {
  const Json cfg = backup_cfg(app);
  const std::vector<std::string> names = auto_zips(app.BACKUP_DIR);
  Json last = nullptr;
  if (!names.empty()) {
    const fs::path p = app.BACKUP_DIR / u8path(names.back());
    const auto info = file_info(p);
    last = Json{{"name", names.back()},
                {"size", info && info->kind == FileKind::regular ? info->size : std::uint64_t{0}},
                {"time", format_local(mtime_seconds(p), "%d-%m-%Y %H:%M")}};
  }
  auto dir = cfg.find("copyDir");
  auto status = cfg.find("copyStatus");
  auto checked = cfg.find("archiveStatus");
  return Json{{"dir", path_text(fs::absolute(app.BACKUP_DIR))},
              {"copyDir", dir != cfg.end() ? *dir : Json("")},
              {"copyStatus", status != cfg.end() ? *status : Json(nullptr)},
              {"archiveStatus", checked != cfg.end() ? *checked : Json(nullptr)},
              {"last", std::move(last)},
              {"count", names.size()},
              {"keep", AUTO_ZIP_KEEP}};
}

}  // namespace

bool is_auto_zip_name(std::string_view name) {
  constexpr std::string_view prefix = "Orvanta_Auto_", suffix = ".zip";
  if (name.size() != prefix.size() + 10 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view date = name.substr(prefix.size(), 10);
  return digits(date.substr(0, 4)) && date[4] == '-' && digits(date.substr(5, 2)) && date[7] == '-' &&
         digits(date.substr(8, 2));
}

Json backup_cfg(App& app) {
  Json cfg = read_json(app.BACKUP_CFG, Json::object());
  return cfg.is_object() ? cfg : Json::object();
}

std::vector<std::string> auto_zips(const fs::path& folder) {
  std::vector<std::string> names = folder_names(folder);
  std::erase_if(names, [](const std::string& n) { return !is_auto_zip_name(n); });
  return names;
}

std::optional<fs::path> auto_zip_backup(App& app, bool force) {
  std::lock_guard<std::mutex> serial(app.AUTO_ZIP_LOCK);
  if (!path_exists(app.DATA_FILE)) return std::nullopt;  // nothing saved yet
  make_dirs(app.BACKUP_DIR);
  const fs::path target = app.BACKUP_DIR / u8path("Orvanta_Auto_" + today_str() + ".zip");
  if (!force && path_exists(target)) {
    // The day's archive is written; its copy is tried again at every run
    // until one succeeds.
    if (copy_failed(backup_cfg(app))) copy_archive(app, target, nullptr);
    return std::nullopt;
  }
  // A build that fails (a media folder that cannot be listed, a file that
  // cannot be read) is recorded in the settings too, and thrown on.
  const BackupZip built = [&] {
    try {
      return build_backup_zip(app);
    } catch (const std::exception& e) {
      note_archive_status(app, e.what());
      throw;
    }
  }();
  // Read back before it replaces anything: a damaged archive never takes the
  // place of one written earlier today, leaves no file (the next run writes
  // the day's archive anew) and prunes nothing: the older archives are all
  // there is. The run has failed then.
  try {
    write_file_atomic(target, built.bytes,
                      [&](const fs::path& tmp) { check_archive_file(app, tmp, built.written, {}, target); });
  } catch (const ArchiveFault& e) {
    note_archive_status(app, e.what());
    throw;
  }
  prune_matching(app.BACKUP_DIR, is_auto_zip_name, AUTO_ZIP_KEEP);
  note_archive_status(app, "");
  copy_to_second(app, target, built.written);
  return target;
}

void copy_to_second(App& app, const fs::path& archive, const std::vector<ZipWritten>& written) {
  copy_archive(app, archive, &written);
}

void auto_backup_turn(App& app) {
  try {
    auto_zip_backup(app, false);
  } catch (const std::exception& e) {
    app.log(fmt::format("  [{}] आपोआप बॅकअप झाला नाही: {}", now_str(), console_safe(e.what())));
  } catch (...) {
    app.log(fmt::format("  [{}] आपोआप बॅकअप झाला नाही: {}", now_str(), "unknown failure"));
  }
}

void start_auto_backup_worker(App& app) {
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    for (;;) {
      auto_backup_turn(app);
      std::this_thread::sleep_for(std::chrono::seconds(1800));
    }
  }).detach();
}

Reply api_backup_cfg(App& app, Request& req, const Caller& caller) {
  const std::string& method = caller.method;
  if (method == "POST") {
    std::string bytes;
    try {
      bytes = req.body();
    } catch (const BodyTooLarge&) {
      return Reply::error(400, "json");
    }
    Json body = Json::object();
    if (!bytes.empty()) {
      auto parsed = parse_json(bytes);
      if (!parsed) return Reply::error(400, "json");
      body = std::move(*parsed);
    }
    if (!body.is_object()) throw HttpFailure("request body is not a JSON object");

    const std::string action = member_text(body, "action");
    const std::string folder = cut_chars(folder_text(body), COPY_DIR_CHARS);
    if (action == "test") {
      if (folder.empty() || !is_dir(u8path(folder)))
        return Reply::json(200, Json{{"ok", false}, {"error", "notfound"}});
      if (!probe_writable(u8path(folder))) return Reply::json(200, Json{{"ok", false}, {"error", "write"}});
      return Reply::json(200, Json{{"ok", true}});
    }
    if (action == "save") {
      LockHold hold(app.LOCK);
      Json cfg = backup_cfg_checked(app);
      cfg["copyDir"] = folder;
      cfg.erase("copyStatus");
      write_json(app.BACKUP_CFG, cfg);
    } else if (action == "now") {
      try {
        auto_zip_backup(app, true);
      } catch (const std::exception& e) {
        return Reply::json(500, Json{{"error", cut_chars(e.what(), ERROR_CHARS)}});
      }
    }
  }
  return Reply::json(200, backup_status(app));
}

}  // namespace orv
