// Student photos, signatures and seals in the media folder.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <string>
#include <string_view>

namespace orv {

// "^[A-Za-z]{2,6}\d{1,8}_(photo|sign|seal)\.jpg$"
bool is_media_name(std::string_view name);

// POST /api/media: stores or removes one student's picture. Two students
// never share a file: where the file system ignores letter case, an upload
// whose name another file answers to ("AB1_photo.jpg" for "ab1_photo.jpg")
// is refused with 409 "case", and a removal or a GET leaves that file alone.
Reply api_media(App& app, Request& req, const Caller& caller);
// GET /media/<name>: the file for a signed-in user; one 404 for a bad name,
// no session or a missing file.
Reply serve_media(App& app, const Request& req, const std::string& name);

}  // namespace orv
