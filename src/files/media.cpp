#include "files/media.h"

namespace orv {

bool is_media_name(std::string_view) { return false; }
Reply api_media(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }
Reply serve_media(App&, const Request&, const std::string&) {
  return Reply::text(404, "Not found", "text/plain; charset=utf-8");
}

}  // namespace orv
