// Password hashing: PBKDF2-HMAC-SHA-256, 120000 iterations, 16-byte salt,
// compared in constant time. Passwords are never stored, logged or returned.
#pragma once

#include "base/json.h"

#include <string>
#include <utility>

namespace orv {

inline constexpr int PBKDF2_ITERATIONS = 120000;

// (salt, hash) as lower-case hexadecimal; an empty salt is replaced by a fresh one.
std::pair<std::string, std::string> hash_pw(const std::string& password, const std::string& salt_hex = "");

// True when `password` matches the record's "salt" and "hash". A record
// without a usable salt or hash never matches, but costs the same work.
bool check_pw(const std::string& password, const Json& record);

// Whether the record's "salt" and "hash" are in the form hash_pw gives them:
// lower-case hexadecimal texts of 32 and 64 characters (16 and 32 bytes).
bool has_password_form(const Json& record);

// `n` bytes from the cryptographic random source.
std::string random_bytes(size_t n);

}  // namespace orv
