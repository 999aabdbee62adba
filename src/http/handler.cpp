#include "http/handler.h"

#include "accounts/sessions.h"
#include "files/media.h"

namespace orv {

namespace {

Reply do_GET(App& app, Request& req) {
  const std::string& path = req.path;
  if (path.rfind("/api/", 0) == 0) return api(app, req, "GET");
  if (path.empty() || path == "/") return Reply::redirect(session(app, req) ? "/index.html" : "/login.html");
  if (path.rfind("/media/", 0) == 0) return serve_media(app, req, path.substr(7));
  return serve_static(app, req);
}

// The host part of an Origin value: what follows the scheme, up to the path.
std::string origin_host(const std::string& origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

Reply do_POST(App& app, Request& req) {
  if (req.path.rfind("/api/", 0) != 0) return Reply::error(404, "not found");
  std::string origin = req.header("Origin");
  if (!origin.empty()) {
    if (!req.has_header("Host") || origin_host(origin) != req.header("Host"))
      return Reply::error(403, "bad origin");
  }
  return api(app, req, "POST");
}

}  // namespace

Reply handle_request(App& app, Request& req) {
  if (req.method == "POST") return do_POST(app, req);
  return do_GET(app, req);  // HEAD runs GET unchanged; the frame leaves the body out
}

}  // namespace orv
