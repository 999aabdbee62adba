// The institute's name, tagline and logo.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"

#include <string>

namespace orv {

// {"name", "tagline", "custom"}.
Json get_brand(App& app);

Reply api_brand(App& app);
Reply api_brand_save(App& app, Request& req);
Reply api_logo(App& app, Request& req, const std::string& user);

}  // namespace orv
