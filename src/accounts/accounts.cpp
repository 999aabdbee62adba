/*
 * Loads the account table at start and answers the requests that list, save and delete accounts or
 * change a password. The table, app.USERS, is one JSON object from username to record; the request
 * handlers share it, touch it only under app.LOCK and write changes out whole before letting go.
 * The slow password hashing runs outside that lock, so api_password must look its record up again
 * afterwards. Account lists pass through public_user, which leaves salt and hash out.
 */
#include "accounts/accounts.h"

#include "accounts/passwords.h"
#include "accounts/seed_list.h"
#include "accounts/sessions.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace orv {

namespace {

struct SeedAccount {
  const char* user;
  const char* name;
  const char* role;
};

constexpr SeedAccount DEFAULT_USERS[] = {
    {"admin", "प्रशासक (Admin)", "admin"},
    {"telecaller1", "टेलिकॉलर 1", "user"},
    {"telecaller2", "टेलिकॉलर 2", "user"},
    {"telecaller3", "टेलिकॉलर 3", "user"},
};

// "^[A-Za-z0-9._-]{3,30}$"
bool valid_user(const std::string& u) {
  if (u.size() < 3 || u.size() > 30) return false;
  return std::all_of(u.begin(), u.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool is_empty_value(const Json& v) { return !is_set(&v); }

Json sorted_public_list(const App& app) {
  std::map<std::string, const Json*> sorted;  // byte order of UTF-8 is code-point order
  for (auto it = app.USERS.begin(); it != app.USERS.end(); ++it) sorted[it.key()] = &it.value();
  Json list = Json::array();
  for (const auto& [name, rec] : sorted) list.push_back(public_user(name, *rec));
  return list;
}

void save_users(App& app) { write_json(app.USERS_FILE, app.USERS); }

}  // namespace

void load_users(App& app) {
  Json table = Json::object();
  // Only a file reported as missing skips the read. When its state cannot be told it counts as
  // present, so an unreadable one ends in the throw below instead of being seeded over.
  if (const auto info = file_info(app.USERS_FILE); !info || info->kind != FileKind::missing) {
    std::string bytes;
    std::optional<Json> parsed;
    if (!read_file(app.USERS_FILE, bytes) || !(parsed = parse_json(bytes)))
      throw std::runtime_error("users.json वाचता आली नाही (खराब फाइल); ती तपासा किंवा बाजूला ठेवा. File: " +
                               path_text(app.USERS_FILE));
    table = std::move(*parsed);
  }
  if (!is_empty_value(table)) {
    if (!table.is_object())
      throw std::runtime_error("users.json मध्ये खाती नाहीत (object नाही); ती तपासा. File: " + path_text(app.USERS_FILE));
    app.USERS = std::move(table);
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : DEFAULT_USERS) names.push_back(s.user);
  // The seed list comes before users.json: if writing it throws, no account has been stored yet
  // and the next start seeds again.
  auto passwords = load_or_create_seed_list(app.SEED_FILE, names);
  Json seeded = Json::object();
  for (const auto& s : DEFAULT_USERS) {
    auto [salt, hash] = hash_pw(passwords.at(s.user));
    seeded[s.user] = Json{{"name", s.name}, {"role", s.role}, {"salt", salt}, {"hash", hash}, {"created", now_str()}};
  }
  write_json(app.USERS_FILE, seeded);
  app.USERS = std::move(seeded);
  Console::print("  users.json तयार केली (सुरुवातीचे ID व पासवर्ड README मध्ये आहेत).");
}

bool is_admin(App& app, const std::string& user) {
  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  auto it = app.USERS.find(user);
  if (it == app.USERS.end() || !it->is_object()) return false;
  auto role = it->find("role");
  return role != it->end() && role->is_string() && role->get_ref<const std::string&>() == "admin";
}

// A missing name falls back to the username and a missing role to "user", the lesser one; a record
// that is no object gets both.
Json public_user(const std::string& name, const Json& record) {
  Json out = Json::object();
  out["username"] = name;
  auto n = record.is_object() ? record.find("name") : record.end();
  out["name"] = (record.is_object() && n != record.end()) ? *n : Json(name);
  auto r = record.is_object() ? record.find("role") : record.end();
  out["role"] = (record.is_object() && r != record.end()) ? *r : Json("user");
  return out;
}

Reply api_users_list(App& app, Request& /*req*/, const Caller& /*caller*/) {
  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  return Reply::json(200, sorted_public_list(app));
}

Reply api_users(App& app, Request& req, const Caller& who) {
  const std::string& caller = who.user;
  Json body = req.json_body();
  std::string action = member_text(body, "action");
  // Trimmed and lowered as in api_login, so an account saved as " Desk1 " is stored and later
  // found as "desk1".
  std::string u = lower(trim(member_text(body, "username")));
  std::string pw = member_text(body, "password");

  // The hash is worked out before LOCK is taken, so an account save never
  // stalls the other computers for the PBKDF2 time.
  std::pair<std::string, std::string> fresh;
  // This test must cover each password stored below: if a shorter one or another username were let
  // through there, fresh would still be a pair of empty texts and the account could not sign in.
  if (action == "save" && char_count(pw) >= 6 && valid_user(u)) fresh = hash_pw(pw);

  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  if (action == "delete") {
    if (u == caller) return Reply::error(400, "self");
    if (app.USERS.contains(u)) {
      app.USERS.erase(u);
      // session() already refuses users without an account, but a session left here would work
      // again once the same username is created anew. LOCK is recursive, so the callee may take it
      // a second time.
      end_sessions_of(app, u);
    }
  } else if (action == "save") {
    if (!valid_user(u)) return Reply::error(400, "username");
    auto role_it = body.find("role");
    std::string role = (role_it != body.end() && role_it->is_string() && *role_it == "admin") ? "admin" : "user";
    std::string name = cut_chars(trim(member_text(body, "name")), 60);
    if (name.empty()) name = u;
    bool exists = app.USERS.contains(u);
    size_t pw_len = char_count(pw);
    // A new account needs six characters; an existing one may send an empty password to keep its
    // old one. So "" fails only for a new account, "abc" for both.
    if ((!exists && pw_len < 6) || (exists && !pw.empty() && pw_len < 6)) return Reply::error(400, "short");
    if (u == caller && role != "admin") return Reply::error(400, "self");
    if (!exists) app.USERS[u] = Json{{"created", now_str()}};
    Json& rec = app.USERS[u];
    // Assigning members to a text or number would throw, so a damaged record starts over and loses
    // what it held.
    if (!rec.is_object()) rec = Json{{"created", now_str()}};
    rec["name"] = name;
    rec["role"] = role;
    if (!pw.empty()) {
      rec["salt"] = fresh.first;
      rec["hash"] = fresh.second;
    }
  } else {
    return Reply::error(400, "action");
  }
  save_users(app);
  return Reply::json(200, sorted_public_list(app));
}

Reply api_password(App& app, Request& req, const Caller& who) {
  const std::string& caller = who.user;
  Json body = req.json_body();
  std::string old_pw = member_text(body, "old");
  std::string new_pw = member_text(body, "new");
  // A copy, so the PBKDF2 work below runs without LOCK. It stays null for a missing account, which
  // check_pw refuses.
  Json record;
  {
    std::lock_guard<std::recursive_mutex> g(app.LOCK);
    auto it = app.USERS.find(caller);
    if (it != app.USERS.end()) record = *it;
  }
  if (!check_pw(old_pw, record)) return Reply::error(400, "oldpw");
  if (char_count(new_pw) < 6) return Reply::error(400, "short");
  auto [salt, hash] = hash_pw(new_pw);
  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  // Looked up again, because the table may have changed while LOCK was free and the earlier
  // iterator may no longer hold.
  auto it = app.USERS.find(caller);
  // The account was deleted or replaced while the old password was checked:
  // that password no longer proves anything.
  if (it == app.USERS.end() || !it->is_object() || it->value("salt", Json()) != record.value("salt", Json()) ||
      it->value("hash", Json()) != record.value("hash", Json()))
    return Reply::error(400, "oldpw");
  (*it)["salt"] = salt;
  (*it)["hash"] = hash;
  save_users(app);
  return Reply::json(200, Json{{"ok", true}});
}

}  // namespace orv
