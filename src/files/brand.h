// The institute's name, tagline and logo.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <string>
#include <string_view>

namespace orv {

// Whether `bytes` begin with the PNG signature (what a logo must be).
bool is_png(std::string_view bytes);
// What branding.json holds for `name` and `tagline`: each cut to the length
// a brand text may have.
Json brand_record(const std::string& name, const std::string& tagline);
// Writes branding.json with brand_record, under LOCK (it takes it); throws
// when it cannot write.
void write_brand_file(App& app, const std::string& name, const std::string& tagline);

// {"name", "tagline", "custom"}.
Json get_brand(App& app);

Reply api_brand(App& app, Request& req, const Caller& caller);
Reply api_brand_save(App& app, Request& req, const Caller& caller);
Reply api_logo(App& app, Request& req, const Caller& caller);

}  // namespace orv
