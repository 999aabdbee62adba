/*
 * Serves single files from the program folder by name. The name must first have a listed extension
 * and no folder part, then the session is checked unless the file is public, and only then is the
 * disk touched. A caller without a session therefore gets a redirect or 401 for a non-public name
 * whether or not the file exists.
 */
#include "accounts/sessions.h"
#include "http/handler.h"

#include <array>
#include <utility>

namespace orv {

namespace {

// The .html entry must stay first: serve_static recognises pages by comparing with element 0.
constexpr std::array<std::pair<const char*, const char*>, 8> STATIC_EXT{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
}};

constexpr std::array<const char*, 3> PUBLIC_FILES{"logo.png", "login.html", "orvanta.png"};

Reply not_found() { return Reply::text(404, "Not found", "text/plain; charset=utf-8"); }

const char* content_type_of(const std::string& name) {
  // The last dot counts, so "a.min.js" is looked up as ".js".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return nullptr;  // a leading dot alone is no extension
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [e, type] : STATIC_EXT)
    if (ext == e) return type;
  return nullptr;
}

}  // namespace

Reply serve_static(App& app, const Request& req) {
  std::string name = req.path;
  // "//index.html" becomes "index.html"; "/" becomes empty, has no type and gets 404.
  name.erase(0, name.find_first_not_of('/'));
  if (name.find_first_not_of('/') == std::string::npos) name.clear();
  const char* type = content_type_of(name);
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || !type)
    return not_found();

  bool is_public = false;
  for (const char* p : PUBLIC_FILES)
    if (name == p) is_public = true;
  // Compares pointers, not text, which works because content_type_of returns the table's own
  // pointer.
  bool is_html = name.size() >= 5 && content_type_of(name) == STATIC_EXT[0].second;
  // login.html is public but still needs the lookup, to send signed-in users on to the index.
  if (!is_public || name == "login.html") {
    bool signed_in = session(app, req).has_value();
    if (!is_public && !signed_in) {
      if (is_html) return Reply::redirect("/login.html");
      return Reply::text(401, "Login required", "text/plain; charset=utf-8");
    }
    if (name == "login.html" && signed_in) return Reply::redirect("/index.html");
  }

  // Only a plain file directly in the program folder: no drive prefixes,
  // no stream names, nothing that resolves elsewhere.
  if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return not_found();
  fs::path file = app.BASE / u8path(name);
  std::string bytes;
  if (!is_regular(file)) return not_found();
  // Thrown rather than answered with 404, so a file that exists but cannot be read is not reported
  // as missing.
  if (!read_file(file, bytes)) throw std::runtime_error("unreadable static file");
  return Reply::bytes(200, std::move(bytes), type);
}

}  // namespace orv
