// The route table of the JSON API: one row per path with its access level,
// its GET and POST handlers (or the refusal of the method it lacks), and the
// body limit of its endpoint.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace orv {

using ApiHandler = Reply (*)(App&, Request&, const Caller&);

enum class Access { Public, SignedIn, Admin };

struct Route {
  std::string_view path;
  Access access;
  ApiHandler get;   // GET and HEAD; null: refused with `refusal`
  ApiHandler post;  // null: refused with `refusal`
  int refusal;      // 404 {"error": "not found"} or 405 {"error": "method"}
  // The method is tested before the access level, so a method without a
  // handler gets the refusal whoever asks (elsewhere a non-administrator
  // gets 403 whatever the method).
  bool method_first;
  std::size_t body_limit;
};

std::span<const Route> route_table();

// Who is asking, looked up only when a route needs it: whether the request
// has a valid session, and whether its account is an administrator's.
struct Asker {
  std::function<bool()> signed_in;
  std::function<bool()> admin;  // asked only after signed_in() was true
};

// What the route table gives a request: the handler with its body limit, or
// a refusal (status and error code).
struct Routing {
  ApiHandler handler = nullptr;
  std::size_t body_limit = 0;
  int status = 0;
  const char* error = "";
};

// Applies the table in its order: public handlers first, then the session
// (401 "login" without one), then the row's method, access level and
// handler. Each question is asked at most once, and none for a public
// handler; the administrator question only on administrator rows.
Routing route_for(std::string_view path, bool post, const Asker& asker);

}  // namespace orv
