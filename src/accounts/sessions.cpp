#include "accounts/sessions.h"

#include "accounts/accounts.h"
#include "accounts/passwords.h"
#include "audit/audit.h"
#include "audit/audit_entry.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace orv {

namespace {

constexpr double SESSION_SECONDS = SESSION_HOURS * 3600.0;
constexpr int FAILS_TO_BLOCK = 5;
constexpr double BLOCK_SECONDS = 60;

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string base64url(const std::string& bytes) {
  static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += {A[v >> 18], A[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63]};
  }
  return out;
}

// The first "zelm_sid=" in the header followed by at least one token character.
std::string cookie_token(const std::string& cookie) {
  const std::string key = std::string(COOKIE) + "=";
  for (size_t p = cookie.find(key); p != std::string::npos; p = cookie.find(key, p + 1)) {
    size_t start = p + key.size(), end = start;
    while (end < cookie.size() && token_char(cookie[end])) ++end;
    if (end > start) return cookie.substr(start, end - start);
  }
  return "";
}

std::string display_name(const Json& rec, const std::string& user) {
  if (rec.is_object()) {
    auto n = rec.find("name");
    if (n != rec.end()) return text_form(*n);
  }
  return user;
}

}  // namespace

std::optional<SessionRef> session(App& app, const Request& req) {
  std::string token = cookie_token(req.header("Cookie"));
  if (token.empty()) return std::nullopt;
  LockHold hold(app.LOCK);
  auto it = app.SESSIONS.find(token);
  if (it == app.SESSIONS.end()) return std::nullopt;
  double now = app.now();
  if (it->second.expiry < now || !app.USERS.contains(it->second.user)) {
    app.SESSIONS.erase(it);
    return std::nullopt;
  }
  it->second.expiry = now + SESSION_SECONDS;
  return SessionRef{token, it->second.user};
}

namespace {

// 429 with the whole seconds left of the block on `addr`, or nothing when it
// is not blocked. Called with LOCK held.
std::optional<Reply> blocked(App& app, const std::string& addr) {
  auto f = app.FAILS.find(addr);
  const double now = app.now();
  if (f == app.FAILS.end() || f->second.until <= now) return std::nullopt;
  long long n = static_cast<long long>(std::floor(f->second.until - now)) + 1;
  return Reply::json(429, Json{{"error", "wait"}, {"seconds", n}});
}

}  // namespace

Reply api_login(App& app, Request& req, const Caller& /*caller*/) {
  const std::string addr = req.peer_ip;
  {
    LockHold hold(app.LOCK);
    if (auto r = blocked(app, addr)) return *r;
  }
  Json body = req.json_body();
  std::string u = lower(trim(member_text(body, "username")));
  std::string p = member_text(body, "password");

  Json record;  // null when there is no such account: check_pw then does the same work and fails
  {
    LockHold hold(app.LOCK);
    auto it = app.USERS.find(u);
    if (it != app.USERS.end()) record = *it;
  }
  bool ok = check_pw(p, record);

  std::string token;
  Json pub;
  {
    LockHold hold(app.LOCK);
    // Attempts sent at once all pass the test above before any of them has
    // failed. Whatever its password, an attempt that ends while its address
    // is blocked gets the block's answer, so those attempts tell nothing
    // beyond the first five failures; attempts that succeed are never held up.
    if (auto r = blocked(app, addr)) return *r;
    if (!ok) {
      FailRecord& f = app.FAILS[addr];
      if (++f.count >= FAILS_TO_BLOCK) {
        f.count = 0;
        f.until = app.now() + BLOCK_SECONDS;
      }
    } else {
      app.FAILS.erase(addr);
      // Sessions whose cookie never comes back would otherwise stay for the
      // life of the process; each sign-in sweeps out the expired ones.
      const double now = app.now();
      std::erase_if(app.SESSIONS, [&](const auto& s) { return s.second.expiry < now; });
      token = base64url(random_bytes(32));
      app.SESSIONS[token] = Session{u, now + SESSION_SECONDS};
      auto it = app.USERS.find(u);
      pub = public_user(u, it != app.USERS.end() ? *it : record);
    }
  }
  if (!ok) {
    app.log(fmt::format("  [{}] चुकीचा login प्रयत्न: \"{}\" ({})", now_str(), console_safe(u), addr));
    return Reply::error(401, "bad");
  }
  app.log(fmt::format("  [{}] login: {} ({})", now_str(), console_safe(u), addr));
  write_audit(app, Json::array({audit_entry("login", "user", u, display_name(record, u))}), u,
              addr);
  Reply r = Reply::json(200, pub);
  r.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  return r;
}

Reply api_logout(App& app, Request& /*req*/, const Caller& caller) {
  {
    LockHold hold(app.LOCK);
    app.SESSIONS.erase(caller.token);
  }
  Reply r = Reply::json(200, Json{{"ok", true}});
  r.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  return r;
}

Reply api_me(App& app, Request& /*req*/, const Caller& caller) {
  LockHold hold(app.LOCK);
  auto it = app.USERS.find(caller.user);
  return Reply::json(200, public_user(caller.user, it != app.USERS.end() ? *it : Json::object()));
}

void end_sessions_of(App& app, const std::string& user) {
  LockHold hold(app.LOCK);
  for (auto it = app.SESSIONS.begin(); it != app.SESSIONS.end();) {
    if (it->second.user == user)
      it = app.SESSIONS.erase(it);
    else
      ++it;
  }
}

}  // namespace orv
