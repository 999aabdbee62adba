// Sessions and sign-in: the session table, the failure throttle, the cookie.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"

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

Reply api_login(App& app, Request& req);
Reply api_logout(App& app, const SessionRef& s);
Reply api_me(App& app, const SessionRef& s);

// Removes every session of `user` (called under LOCK by account deletion).
void end_sessions_of(App& app, const std::string& user);

}  // namespace orv
