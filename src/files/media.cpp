#include "files/media.h"

#include "accounts/sessions.h"
#include "audit/audit.h"
#include "audit/audit_entry.h"
#include "base/text.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace orv {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The audit label of a kind that passed the name check.
const char* kind_label(const std::string& kind) {
  if (kind == "photo") return "फोटो";
  if (kind == "seal") return "शिक्का";
  return "सही";
}

Reply not_found() { return Reply::text(404, "Not found", "text/plain; charset=utf-8"); }

}  // namespace

bool is_media_name(std::string_view name) {
  size_t i = 0;
  size_t letters = 0;
  while (i < name.size() && ascii_letter(name[i])) ++i, ++letters;
  if (letters < 2 || letters > 6) return false;
  size_t digits = 0;
  while (i < name.size() && ascii_digit(name[i])) ++i, ++digits;
  if (digits < 1 || digits > 8) return false;
  std::string_view rest = name.substr(i);
  return rest == "_photo.jpg" || rest == "_sign.jpg" || rest == "_seal.jpg";
}

Reply api_media(App& app, Request& req, const Caller& caller) {
  const std::string& user = caller.user;
  const std::string sid = percent_decode(query_param(req.target, "sid"));
  const std::string kind = query_param(req.target, "kind");
  const std::string del = query_param(req.target, "del");
  const std::string name = sid + "_" + kind + ".jpg";
  // The check admits no separators or dots, so the file lies directly in the media folder.
  if (!is_media_name(name)) return Reply::error(400, "name");
  const fs::path file = app.MEDIA_DIR / u8path(name);
  const std::string label = sid + " " + kind_label(kind);

  if (del == "1") {
    {
      std::lock_guard<std::recursive_mutex> g(app.LOCK);
      std::error_code ec;
      remove_file(file, ec);  // a missing file is no error
      if (ec) throw std::system_error(ec, "cannot remove " + name);
    }
    write_audit(app, Json::array({audit_entry("del", "students", sid, label)}), user,
                req.peer_ip);
    return Reply::json(200, Json{{"ok", true}});
  }

  const std::string bytes = req.body();  // over the route's limit: BodyTooLarge, nothing written
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8)
    return Reply::error(400, "jpeg");
  {
    std::lock_guard<std::recursive_mutex> g(app.LOCK);
    make_dirs(app.MEDIA_DIR);
    // Replaced by rename: readers see the earlier or the new picture, never a part.
    write_file_atomic(file, bytes);
  }
  write_audit(app, Json::array({audit_entry("edit", "students", sid, label)}), user,
              req.peer_ip);
  const auto v = static_cast<std::int64_t>(std::floor(app.now()));
  return Reply::json(200, Json{{"ok", true}, {"file", name}, {"v", v}});
}

Reply serve_media(App& app, const Request& req, const std::string& name) {
  if (!is_media_name(name)) return not_found();
  // No session gets the same 404 as a bad name: nothing tells which files exist.
  if (!session(app, req)) return not_found();
  const fs::path file = app.MEDIA_DIR / u8path(name);
  if (!is_regular(file)) return not_found();
  std::string bytes;
  // A file that exists but cannot be read is a failure outside the API: the
  // frame closes the connection without a reply.
  if (!read_file(file, bytes)) throw std::runtime_error("cannot read " + name);
  return Reply::bytes(200, std::move(bytes), "image/jpeg");
}

}  // namespace orv
