/*
 * Answers requests to read and change the branding, taking the name from the brand file, else from
 * the settings, else from a built-in default. get_brand makes that choice for both the read and
 * the save reply, so a client sees the same result either way. Saving goes through
 * write_brand_file, while the logo is checked by is_png and stored apart, with an audit entry. The
 * writes and the walk through the settings hold app.LOCK.
 */
#include "files/brand.h"

#include "audit/audit.h"
#include "audit/audit_entry.h"
#include "base/text.h"

#include <mutex>
#include <system_error>

namespace orv {

namespace {

inline constexpr const char* DEFAULT_NAME = "तुमच्या संस्थेचे नाव";
inline constexpr const char* DEFAULT_TAGLINE = "कॉम्प्युटर एज्युकेशन इन्स्टिट्यूट";
inline constexpr size_t BRAND_CHARS = 80;

// The institute name the web client keeps in the data's settings, "" when none.
std::string settings_inst_name(App& app) {
  // Held until the name has been copied into the returned string, so nothing refers into STORE.doc
  // after the lock is released.
  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  const Json& doc = app.STORE.doc;
  if (!doc.is_object()) return "";
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return "";
  auto settings = data->find("settings");
  if (settings == data->end() || !settings->is_object()) return "";
  return is_set(*settings, "instName") ? member_text(*settings, "instName") : "";
}

}  // namespace

bool is_png(std::string_view b) {
  // Without the cast, a signed char holding 0x89 would be negative and never equal it.
  return b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G';
}

Json brand_record(const std::string& name, const std::string& tagline) {
  return Json{{"name", cut_chars(name, BRAND_CHARS)}, {"tagline", cut_chars(tagline, BRAND_CHARS)}};
}

void write_brand_file(App& app, const std::string& name, const std::string& tagline) {
  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  write_json(app.BRAND_FILE, brand_record(name, tagline));
}

Json get_brand(App& app) {
  // Computed afresh on every call: a change of the file or the settings shows at once.
  const Json file = read_json(app.BRAND_FILE, nullptr);
  std::string name, tagline;
  if (is_set(file, "name")) {
    name = member_text(file, "name");
    tagline = is_set(file, "tagline") ? member_text(file, "tagline") : DEFAULT_TAGLINE;
  } else {
    name = settings_inst_name(app);
    if (name.empty()) name = DEFAULT_NAME;
    tagline = DEFAULT_TAGLINE;  // a tagline in a file without a name is not used
  }
  // Tells only that the file exists: a file without a name still gives true, beside a name from
  // the settings or the default.
  const bool custom = path_exists(app.BRAND_FILE);
  return Json{{"name", cut_chars(name, BRAND_CHARS)},
              {"tagline", cut_chars(tagline, BRAND_CHARS)},
              {"custom", custom}};
}

Reply api_brand(App& app, Request& /*req*/, const Caller& /*caller*/) {
  Json b = get_brand(app);
  b["version"] = APP_VERSION;
  return Reply::json(200, b);
}

Reply api_brand_save(App& app, Request& req, const Caller& /*caller*/) {
  const Json body = req.json_body();
  const std::string name = trim(member_text(body, "name"));
  // Tested after trimming, so a name made only of spaces is refused as well.
  if (name.empty()) return Reply::error(400, "name");
  write_brand_file(app, name, trim(member_text(body, "tagline")));
  // Read back rather than echoed, so the reply shows the texts as cut to BRAND_CHARS.
  return Reply::json(200, get_brand(app));
}

Reply api_logo(App& app, Request& req, const Caller& caller) {
  const std::string& user = caller.user;
  const std::string bytes = req.body();  // over the route's limit: BodyTooLarge, nothing written
  if (!is_png(bytes)) return Reply::error(400, "png");
  {
    std::lock_guard<std::recursive_mutex> g(app.LOCK);
    write_file_atomic(app.LOGO_FILE, bytes);
  }
  write_audit(app, Json::array({audit_entry("edit", "settings", "logo", "लोगो बदलला")}),
              user, req.peer_ip);
  return Reply::json(200, Json{{"ok", true}});
}

}  // namespace orv
