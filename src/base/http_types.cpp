/*
 * Looks up request fields by name without regard to case, reads a request body as a JSON object,
 * and builds replies by setting the status and type and appending the body.
 */
#include "base/http_types.h"

#include "base/text.h"


namespace orv {

// The first field of that name wins; a missing one gives the same empty string as one sent empty,
// and only has_header tells them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (ascii_iequals(k, name)) return v;
  return "";
}

bool Request::has_header(std::string_view name) const {
  for (const auto& f : fields)
    if (ascii_iequals(f.first, name)) return true;
  return false;
}

// A body that is too large, empty or not parseable comes back as an empty object, so callers
// cannot tell these cases apart.
Json Request::json_body() const {
  std::string bytes;
  try {
    bytes = body();
  } catch (const BodyTooLarge&) {
    return Json::object();
  }
  if (bytes.empty()) return Json::object();
  auto parsed = parse_json(bytes);
  if (!parsed) return Json::object();
  // Every caller reads members: a body that is JSON but not an object fails
  // the request at the API boundary before anything has changed.
  if (!parsed->is_object()) throw HttpFailure("request body is not a JSON object");
  return std::move(*parsed);
}

Reply Reply::json(int status, const Json& value) {
  Reply r;
  r.status = status;
  r.append(to_compact(value));
  return r;
}

Reply Reply::text(int status, std::string text, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.append(std::move(text));
  return r;
}

Reply Reply::bytes(int status, std::string bytes, std::string content_type) {
  return text(status, std::move(bytes), std::move(content_type));
}

Reply Reply::redirect(std::string target) {
  Reply r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(target));
  return r;
}

// A code of "busy" gives the body {"error":"busy"}.
Reply Reply::error(int status, const std::string& code) { return json(status, Json{{"error", code}}); }

}  // namespace orv
