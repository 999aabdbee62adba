// The account table, its file, password hashing and account management.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <string>

namespace orv {

// Loads USERS from users.json, seeding the first accounts on a first start.
// Throws (ending the start) when the seeded file cannot be written or when
// users.json exists but cannot be used.
void load_users(App& app);

// Whether `user` has an account whose "role" is the text "admin", read
// afresh (under LOCK) so a role change takes effect on the next request.
bool is_admin(App& app, const std::string& user);

// {"username", "name", "role"} of an account.
Json public_user(const std::string& name, const Json& record);

Reply api_users_list(App& app, Request& req, const Caller& caller);
Reply api_users(App& app, Request& req, const Caller& caller);
Reply api_password(App& app, Request& req, const Caller& caller);

}  // namespace orv
