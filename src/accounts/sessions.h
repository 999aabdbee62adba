// Sessions and sign-in: the session table, the failure throttle, the cookie.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <optional>
#include <string>

namespace orv {

inline constexpr const char* COOKIE = "zelm_sid";
inline constexpr int SESSION_HOURS = 12;

struct SessionRef {
  std::string token;
  std::string user;
};

// The request's valid session (sliding its expiry), or nothing.
std::optional<SessionRef> session(App& app, const Request& req);

Reply api_login(App& app, Request& req, const Caller& caller);
Reply api_logout(App& app, Request& req, const Caller& caller);
Reply api_me(App& app, Request& req, const Caller& caller);

// Removes every session of `user`, under LOCK (it takes it; account deletion
// calls it holding LOCK already).
void end_sessions_of(App& app, const std::string& user);

}  // namespace orv
