// The per-request handler: GET/HEAD (API, root redirect, media, static
// files) and POST (Origin check, then the API route table).
#pragma once

#include "app/app.h"
#include "base/http_types.h"

namespace orv {

Reply handle_request(App& app, Request& req);

// The route table of the JSON API, inside the API boundary: any failure
// that escapes becomes one console line and 500 {"error": text}.
Reply api(App& app, Request& req, const std::string& method);

// Static files of the web client from the program folder.
Reply serve_static(App& app, const Request& req);

}  // namespace orv
