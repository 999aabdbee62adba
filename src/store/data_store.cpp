// The data store. Every function that reads or writes STORE runs under
// app.LOCK; request bodies are read before it is taken, and replies are built
// under it and sent after it is released.
//
// The client data can be many megabytes and every computer fetches it whole
// after each save, so its compact text is made once per change and kept in
// STORE.data_text. Replies carry it as a shared body piece between a small
// prefix and suffix: an unchanged data is never serialized or copied again.
// Every change of doc["data"] resets the cache (forget_data_text) before
// anything that can fail, so a failed save never leaves a stale text behind.
//
// A save needs both written forms of the large store: the file form for
// data.json and the compact text of the data for the reply and the cache.
// They are made at the same time, each on a few threads (json_parallel.h)
// into a string reserved at the size of its previous one. The compressed
// form of the new text is started in the background once LOCK is released,
// so computers that fetch it compressed right after the save find it made or
// nearly made.
#include "store/data_store.h"

#include "accounts/accounts.h"
#include "audit/audit.h"
#include "backup/snapshots.h"
#include "store/json_parallel.h"
#include "store/merge.h"
#include "store/text.h"
#include "store/time_forms.h"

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

void forget_data_text(App& app) {
  app.STORE.data_text.reset();
  app.STORE.data_deflate.reset();
}

// The room to reserve for a text whose previous version had `size` bytes: a
// little more, so that a slightly larger text never doubles its buffer (a
// copy of megabytes and twice the memory for a moment). Pages reserved but
// never written cost no memory.
size_t room_for(size_t size) { return size == 0 ? 0 : size + size / 32 + 4096; }

// Threads for each of the two written forms of a save (they are made at the
// same time): half the cores, at most 4.
unsigned form_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

// The compact text of `data`, reserved at `room` bytes, on `threads`
// threads. Reads nothing but `data`, so it may run on another thread while
// LOCK's holder waits for it.
std::shared_ptr<std::string> compact_text(const Json& data, size_t room, unsigned threads) {
  auto text = std::make_shared<std::string>();
  text->reserve(room);
  append_compact_parallel(*text, data, threads);
  return text;
}

// Room for the next compact text of the data: the size of the previous one,
// else that of the last file form, which is never shorter (every separator
// of the file form is a line end and an indent, never less than ", ").
size_t text_room(const App& app) {
  const StoreState& st = app.STORE;
  return st.data_text_size ? room_for(st.data_text_size) : st.file_form_size;
}

void keep_data_text(App& app, std::shared_ptr<const std::string> text) {
  app.STORE.data_text_size = text->size();
  app.STORE.data_text = std::move(text);
  app.STORE.data_deflate = std::make_shared<const LazyDeflate>(app.STORE.data_text);
}

// The cached compact text of the client data, made when missing. Saves make
// it themselves; it is missing here only where a change did not end in such
// a save (the start, a failed write, a refused first change set), so it is
// made on this thread alone, without the pieces that a making shared among
// threads holds for a moment next to the whole text.
std::shared_ptr<const std::string> data_text(App& app) {
  if (!app.STORE.data_text) keep_data_text(app, compact_text(store_member(app, "data"), text_room(app), 1));
  return app.STORE.data_text;
}

// The file form of the whole store, for data.json, made in
// STORE.file_buffer: that memory is kept from one write to the next, so the
// megabytes of each write land in pages already in place rather than fresh
// ones (which cost about as much again as the writing). A buffer far larger
// than the store has become is given back.
const std::string& file_form(App& app) {
  std::string& out = app.STORE.file_buffer;
  const size_t room = room_for(app.STORE.file_form_size);
  out.clear();
  if (out.capacity() > 2 * room) std::string().swap(out);
  out.reserve(room);
  append_file_form_parallel(out, app.STORE.doc, EOL, form_threads());
  app.STORE.file_form_size = out.size();
  return out;
}

// Rewrites data.json and makes the compact text of the client data for the
// cache at the same time: the text on a second thread (and its helpers), the
// file form on this one (and its helpers). Both only read the store, and
// this thread holds LOCK until both are done, so neither sees a change; no
// other thread takes LOCK. When the write fails, the text is dropped (the
// next reader makes it again) and the failure is thrown.
void write_store_and_text(App& app) {
  const Json& data = store_member(app, "data");
  // Where no thread can be started the text is made on this one, after the
  // write.
  std::future<std::shared_ptr<std::string>> text = std::async(
      std::launch::async | std::launch::deferred, compact_text, std::cref(data), text_room(app), form_threads());
  write_file_atomic(app.DATA_FILE, file_form(app));
  keep_data_text(app, text.get());
}

// Starts the compression of a new data text on a thread of its own, which
// holds the text and its compressed form alive while it works and never
// takes LOCK. Any failure there only means the first compressed reply makes
// it instead.
void deflate_ahead(std::shared_ptr<const LazyDeflate> deflate) {
  if (!deflate) return;
  try {
    std::thread([d = std::move(deflate)] {
      try {
        d->get();
      } catch (...) {
      }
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
void mark_saved(App& app, const std::string& user) {
  Json& doc = app.STORE.doc;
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
  r.append(data_text(app), app.STORE.data_deflate);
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
  std::error_code ec;
  auto st = fs::symlink_status(app.DATA_FILE, ec);
  Json doc;
  size_t file_size = 0;
  if (st.type() == fs::file_type::not_found) {
    doc = Json{{"version", 0}, {"excelVersion", 0}, {"data", nullptr}};
  } else {
    // Anything else that stands under the name is taken as the store or
    // refused; it is never treated as a missing file and later replaced.
    std::string bytes;
    if (ec || !is_regular(app.DATA_FILE) || !read_file(app.DATA_FILE, bytes))
      throw unusable(app, "cannot be read");
    auto parsed = parse_json(bytes);
    if (!parsed) throw unusable(app, "not valid JSON");
    if (!parsed->is_object()) throw unusable(app, "not a JSON object");
    file_size = bytes.size();
    doc = std::move(*parsed);
    if (!doc.contains("version")) doc["version"] = 0;
    if (!doc.contains("excelVersion")) doc["excelVersion"] = 0;
  }
  Guard g(app.LOCK);
  app.STORE.doc = std::move(doc);
  // The file as read is the best guess of the next file form's size.
  app.STORE.file_form_size = file_size;
  app.STORE.data_text_size = 0;
  forget_data_text(app);
}

Reply api_data(App& app) {
  Guard g(app.LOCK);
  return with_data(app, 200, field("version", store_member(app, "version")) + ", ", excel_tail(app));
}

Reply api_version(App& app) {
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
                  std::shared_ptr<const LazyDeflate>& fresh) {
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
    }
    forget_data_text(app);
    write_audit(app, merged.entries, user, req.peer_ip);
    remap = std::move(merged.remap);
  }

  mark_saved(app, user);
  // The daily copy holds data.json as it stood before this save. A failure of
  // either step ends in the internal-error reply; the in-memory store keeps
  // the change and the next successful write carries it.
  backup_today(app);
  write_store_and_text(app);
  fresh = app.STORE.data_deflate;

  return with_data(app, 200, field("version", store_member(app, "version")) + ", ",
                   ", " + field("remap", remap) + excel_tail(app));
}

}  // namespace

Reply api_save(App& app, Request& req, const std::string& user) {
  // The body is read and parsed before the lock, so a slow upload holds
  // nobody up. A refused body changes nothing.
  Json body;
  try {
    std::string bytes = req.body(DEFAULT_BODY_LIMIT);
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

  std::shared_ptr<const LazyDeflate> fresh;
  Reply reply = save_locked(app, req, body, user, fresh);
  // LOCK is released: the new text is compressed while the reply goes out.
  deflate_ahead(std::move(fresh));
  return reply;
}

void write_store(App& app) {
  Guard g(app.LOCK);
  write_file_atomic(app.DATA_FILE, file_form(app));
}

std::int64_t restore_client_data(App& app, Json data, const std::string& user) {
  Guard g(app.LOCK);
  app.STORE.doc["data"] = std::move(data);
  forget_data_text(app);
  mark_saved(app, user);
  write_store_and_text(app);
  // The caller holds LOCK; the compressing thread never takes it.
  deflate_ahead(app.STORE.data_deflate);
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
