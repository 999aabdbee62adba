// The data store. Every function that reads or writes STORE runs under
// app.LOCK; request bodies are read before it is taken, and replies are built
// under it and sent after it is released.
//
// The client data can be many megabytes and every computer fetches it whole
// after each save, so its written forms are kept in STORE.texts and replies
// carry the compact one as shared body pieces between a small prefix and
// suffix: an unchanged data is never serialized or copied again, and a save
// writes again only the blocks of records its merge changed (store_texts.h).
// Every change of doc["data"] tells the texts before anything that can fail:
// a merge what it changed, any other change that everything is new.
//
// The compressed form of a new text is started in the background once LOCK
// is released, so computers that fetch it compressed right after the save
// find it made or nearly made; only the changed blocks need compressing.
#include "store/data_store.h"

#include "accounts/accounts.h"
#include "audit/audit.h"
#include "base/platform.h"
#include "store/daily_copy.h"
#include "store/merge.h"
#include "store/store_texts.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace orv {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const Json& null_json() {
  static const Json n = nullptr;
  return n;
}

// The member `name` of the store, or null when it is absent.
const Json& store_member(const App& app, const char* name) {
  auto it = app.STORE.doc.find(name);
  return it == app.STORE.doc.end() ? null_json() : *it;
}

bool has_data(const App& app) { return !store_member(app, "data").is_null(); }

// The store's kept texts, made empty on first use.
StoreTexts& kept_texts(StoreState& store) {
  if (!store.texts) store.texts = std::make_shared<StoreTexts>();
  return *store.texts;
}

void forget_data_text(App& app) { kept_texts(app.STORE).forget(); }

// Threads that make the blocks of the texts a change left unmade: at most 8,
// as the blocks of one save are few and a whole making after a restore is
// done once.
unsigned text_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// The compact text of the client data, made where missing.
const TextPieces& data_text(App& app) { return kept_texts(app.STORE).compact(store_member(app, "data"), text_threads()); }

// Rewrites data.json with the whole store. Throws on failure; the texts
// stay those of the store in memory, which keeps the change.
void write_file_form(App& app) {
  Guard g(app.LOCK);
  kept_texts(app.STORE).write_data_file(app.STORE.doc, app.DATA_FILE, text_threads());
}

// After a change: data.json is written (the blocks the change left unmade
// are made for it), then the compact text is put together from the blocks.
void write_store_and_text(App& app) {
  write_file_form(app);
  data_text(app);
}

// Starts the compression of the pieces of a new data text on a thread of its
// own, which holds them alive while it works and never takes LOCK. Pieces
// already compressed cost nothing. Any failure there only means the first
// compressed reply makes them instead.
//
// Once done it hands the memory freed by the change (the replaced blocks,
// the body and the compression's work space) back to the system, off the
// request's path: otherwise the allocator keeps it and the resident size
// creeps up save after save.
void deflate_ahead(std::vector<std::shared_ptr<const LazyDeflate>> pieces) {
  if (pieces.empty()) return;
  try {
    std::thread([p = std::move(pieces)] {
      try {
        deflate_all(p);
      } catch (...) {
      }
      platform::release_free_memory();
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Raises a whole-number counter by 1, keeping its kind. A counter that is not
// a number (possible only in a hand-edited file) starts again from 0.
void raise_by_one(Json& counter) {
  if (counter.is_number_unsigned()) {
    auto v = counter.get<std::uint64_t>();
    if (v < std::numeric_limits<std::uint64_t>::max()) counter = v + 1;
  } else if (counter.is_number_integer()) {
    auto v = counter.get<std::int64_t>();
    if (v < std::numeric_limits<std::int64_t>::max()) counter = v + 1;
  } else if (counter.is_number_float()) {
    counter = counter.get<double>() + 1.0;
  } else {
    counter = 1;
  }
}

// "version" + 1, "savedBy", "savedAt": the marks of every change of the data.
// Members already present keep their place; new ones go at the end.
void mark_saved(Json& doc, const std::string& user) {
  raise_by_one(doc["version"]);
  doc["savedBy"] = user;
  doc["savedAt"] = now_str();
}

// A reply {<head>"data": <cached text><tail>} with the data as a shared piece.
// `head` holds the members before "data" (each followed by ", "), `tail` those
// after it (each preceded by ", ").
Reply with_data(App& app, int status, std::string head, std::string tail) {
  Reply r;
  r.status = status;
  r.compress_always = true;
  r.append("{" + head + "\"data\": ");
  const TextPieces& data = data_text(app);
  for (size_t i = 0; i < data.text.size(); ++i) r.append(data.text[i], data.deflated[i]);
  r.append(tail + "}");
  return r;
}

std::string field(const char* name, const Json& value) {
  std::string out = "\"";
  out += name;
  out += "\": ";
  append_compact(out, value);
  return out;
}

std::string excel_tail(App& app) {
  return ", " + field("excelVersion", store_member(app, "excelVersion")) + ", " +
         field("excel", app.EXCEL_STATE);
}

// {"version", "data"} preceded by `error` when given: the refusals that show
// the current state.
Reply current_state(App& app, int status, const char* error) {
  std::string head;
  if (error) head = field("error", error) + ", ";
  head += field("version", store_member(app, "version")) + ", ";
  return with_data(app, status, std::move(head), "");
}

Json initial_client_data() {
  return Json{{"version", 1}, {"students", Json::array()}, {"followups", Json::array()},
              {"courses", Json::array()}, {"counsellors", Json::array()}};
}

std::runtime_error unusable(const App& app, const std::string& why) {
  return std::runtime_error(fmt::format(
      "{} वापरता येत नाही ({}). फाइल जशी होती तशीच ठेवली आहे: ती दुरुस्त करा किंवा दुसऱ्या नावाने "
      "हलवा, मग सर्व्हर पुन्हा सुरू करा.",
      path_text(app.DATA_FILE), why));
}

}  // namespace

void load_store(App& app) {
  const auto st = file_info(app.DATA_FILE, false);
  Json doc;
  if (st && st->kind == FileKind::missing) {
    doc = StoreState{}.doc;
  } else {
    // Anything else that stands under the name is taken as the store or
    // refused; it is never treated as a missing file and later replaced.
    std::string bytes;
    if (!st || !is_regular(app.DATA_FILE) || !read_file(app.DATA_FILE, bytes))
      throw unusable(app, "cannot be read");
    auto parsed = parse_json(bytes);
    if (!parsed) throw unusable(app, "not valid JSON");
    if (!parsed->is_object()) throw unusable(app, "not a JSON object");
    // Client data that is there but not an object could never be saved into.
    if (auto d = parsed->find("data"); d != parsed->end() && !d->is_null() && !d->is_object())
      throw unusable(app, "\"data\" is not a JSON object");
    doc = std::move(*parsed);
    if (!doc.contains("version")) doc["version"] = 0;
    if (!doc.contains("excelVersion")) doc["excelVersion"] = 0;
  }
  Guard g(app.LOCK);
  app.STORE.doc = std::move(doc);
  forget_data_text(app);
  // The compact text and its compressed form are made here, before the
  // server takes requests, and so is the check of which blocks the data file
  // holds as this server writes them (all, when this server wrote it): the
  // first save after a start makes and compresses again only the blocks it
  // changes, like every later one, and the first read finds its text made.
  // The check runs beside the compression: it reads the store and notes
  // places in the blocks, while the compression works on pieces of its own.
  kept_texts(app.STORE).make_all(store_member(app, "data"), text_threads());
  const auto pieces = data_text(app).deflated;
  std::future<void> adopting;
  if (!st || st->kind != FileKind::missing) {
    auto adopt = [&app] { kept_texts(app.STORE).adopt_data_file(app.STORE.doc, app.DATA_FILE, text_threads()); };
    try {
      adopting = std::async(std::launch::async, adopt);
    } catch (const std::system_error&) {
      adopt();
    }
  }
  // As few threads as the texts take: each compressing thread holds its own
  // work space, which the peak of the process would carry.
  deflate_all(pieces, text_threads());
  if (adopting.valid()) adopting.get();
  // Reading and parsing data.json left far more free memory than the store keeps.
  platform::release_free_memory();
}

Reply api_data(App& app, Request& /*req*/, const Caller& /*caller*/) {
  Guard g(app.LOCK);
  return with_data(app, 200, field("version", store_member(app, "version")) + ", ", excel_tail(app));
}

Reply api_version(App& app, Request& /*req*/, const Caller& /*caller*/) {
  Guard g(app.LOCK);
  std::string text = "{" + field("version", store_member(app, "version")) + excel_tail(app) + "}";
  Reply r;
  r.append(std::move(text));
  return r;
}

namespace {

// The save itself, under LOCK. `fresh` receives the compressed form of the
// new data text when the data was saved.
Reply save_locked(App& app, Request& req, Json& body, const std::string& user,
                  std::vector<std::shared_ptr<const LazyDeflate>>& fresh) {
  Guard g(app.LOCK);
  Json& doc = app.STORE.doc;
  Json remap = Json::object();

  if (is_set(body, "init")) {
    if (has_data(app)) return current_state(app, 409, nullptr);
    auto sent = body.find("data");
    const bool given = sent != body.end() && is_set(&*sent);
    if (given && !sent->is_object()) return Reply::error(400, "data");
    doc["data"] = given ? std::move(*sent) : Json::object();
    forget_data_text(app);
  } else {
    if (!has_data(app)) {
      // Stays in place even when the merge below is refused.
      doc["data"] = initial_client_data();
      forget_data_text(app);
    }
    auto ops = body.find("ops");
    const Json& change_set = ops == body.end() ? null_json() : *ops;
    MergeResult merged;
    try {
      merged = apply_ops(doc["data"], change_set, is_admin(app, user));
    } catch (const NoPermission& e) {
      app.log(fmt::format("  [{}] {} ने काढण्याचा प्रयत्न केला (परवानगी नाही): {}", now_str(), console_safe(user),
                          console_safe(e.collection)));
      return current_state(app, 403, "admin");
    } catch (const BadChangeSet&) {
      return Reply::error(400, "ops");
    } catch (...) {
      // Only memory exhaustion stops a merge once it has begun: what it left
      // is not what the kept texts say.
      forget_data_text(app);
      throw;
    }
    kept_texts(app.STORE).merged(merged);
    write_audit(app, merged.entries, user, req.peer_ip);
    remap = std::move(merged.remap);
  }

  mark_saved(app.STORE.doc, user);
  // The daily copy holds data.json as it stood before this save. A failure of
  // either step ends in the internal-error reply; the in-memory store keeps
  // the change and the next successful write carries it.
  backup_today(app);
  write_store_and_text(app);
  fresh = data_text(app).deflated;

  return with_data(app, 200, field("version", store_member(app, "version")) + ", ",
                   ", " + field("remap", remap) + excel_tail(app));
}

}  // namespace

Reply api_save(App& app, Request& req, const Caller& caller) {
  const std::string& user = caller.user;
  // The body is read and parsed before the lock, so a slow upload holds
  // nobody up. A refused body changes nothing.
  Json body;
  try {
    std::string bytes = req.body();
    if (bytes.empty()) {
      body = Json::object();
    } else {
      auto parsed = parse_json(bytes);
      if (!parsed || !parsed->is_object()) return Reply::error(400, "json");
      body = std::move(*parsed);
    }
  } catch (const BodyTooLarge&) {
    return Reply::error(413, "too large");
  }

  std::vector<std::shared_ptr<const LazyDeflate>> fresh;
  Reply reply = save_locked(app, req, body, user, fresh);
  // LOCK is released: the new text is compressed while the reply goes out.
  deflate_ahead(std::move(fresh));
  return reply;
}

void write_store(App& app) {
  Guard g(app.LOCK);
  write_file_form(app);
}

void write_store_copy(App& app, const fs::path& path) {
  Guard g(app.LOCK);
  write_file_atomic(path, [&](const platform::PieceSink& sink) {
    kept_texts(app.STORE).file_form(app.STORE.doc, text_threads(), sink);
  });
}

std::vector<Piece> store_compact_pieces(App& app) {
  Guard g(app.LOCK);
  std::vector<Piece> out;
  std::string glue = "{";
  for (auto it = app.STORE.doc.begin(); it != app.STORE.doc.end(); ++it) {
    if (it != app.STORE.doc.begin()) glue += ", ";
    append_compact(glue, Json(it.key()));
    glue += ": ";
    if (it.key() != "data") {
      append_compact(glue, *it);
      continue;
    }
    out.push_back(std::make_shared<const std::string>(std::move(glue)));
    glue.clear();
    for (const Piece& p : data_text(app).text) out.push_back(p);
  }
  glue += "}";
  out.push_back(std::make_shared<const std::string>(std::move(glue)));
  return out;
}

bool is_restorable_store(const Json& doc) {
  if (!doc.is_object()) return false;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return false;
  auto students = data->find("students");
  return students != data->end() && students->is_array();
}

std::int64_t restore_client_data(App& app, Json data, const std::string& user) {
  Guard g(app.LOCK);
  app.STORE.doc["data"] = std::move(data);
  forget_data_text(app);
  mark_saved(app.STORE.doc, user);
  write_store_and_text(app);
  // The caller holds LOCK; the compressing thread never takes it.
  deflate_ahead(data_text(app).deflated);
  return store_version(app);
}

StoreState restored_store(App& app, Json data, const std::string& user) {
  Guard g(app.LOCK);
  StoreState next;
  next.doc = Json::object();
  // Member by member, so the large client data being replaced is not copied.
  for (auto it = app.STORE.doc.begin(); it != app.STORE.doc.end(); ++it)
    next.doc[it.key()] = it.key() == "data" ? Json() : *it;
  next.doc["data"] = std::move(data);
  mark_saved(next.doc, user);
  kept_texts(next).make_all(next.doc["data"], text_threads());
  return next;
}

void store_file_form(StoreState& store, const platform::PieceSink& sink) {
  kept_texts(store).file_form(store.doc, text_threads(), sink);
}

std::int64_t install_store(App& app, StoreState store) {
  Guard g(app.LOCK);
  app.STORE = std::move(store);
  deflate_ahead(data_text(app).deflated);
  return store_version(app);
}

void set_excel_version(App& app, std::int64_t version) {
  Guard g(app.LOCK);
  app.STORE.doc["excelVersion"] = version;
  write_store(app);
}

namespace {
std::int64_t counter_value(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}
}  // namespace

std::int64_t store_version(const App& app) { return counter_value(store_member(app, "version")); }
std::int64_t store_excel_version(const App& app) { return counter_value(store_member(app, "excelVersion")); }

}  // namespace orv
