/*
 * Turns passwords into salted hashes and checks them against account records. hash_pw and check_pw
 * share derive, which needs the salt as raw bytes, while records keep salt and hash as hexadecimal
 * text, so the hex helpers convert on the way in and out. Records do not store the iteration
 * count: changing PBKDF2_ITERATIONS makes the hashes already saved stop matching.
 */
#include "accounts/passwords.h"

#include "base/platform.h"

#include <algorithm>
#include <stdexcept>

namespace orv {

namespace {

std::string to_hex(const unsigned char* p, size_t n) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(HEX[p[i] >> 4]);
    out.push_back(HEX[p[i] & 15]);
  }
  return out;
}

// On false, out may hold the bytes decoded so far ("4fzz" leaves one byte), so callers must not
// use it then.
bool from_hex(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = val(hex[i]), l = val(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return true;
}

// The 32 derived bytes become 64 characters, the hash length has_password_form asks for.
std::string derive(const std::string& password, const std::string& salt) {
  std::string out = platform::pbkdf2_sha256(password, salt, PBKDF2_ITERATIONS, 32);
  return to_hex(reinterpret_cast<const unsigned char*>(out.data()), out.size());
}

bool lower_hex_of_length(const Json& record, const char* member, size_t length) {
  auto it = record.find(member);
  if (it == record.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string random_bytes(size_t n) { return platform::random_bytes(n); }

// A given salt is returned as the text it came in, so one with upper-case digits keeps them, and
// has_password_form then refuses the record.
std::pair<std::string, std::string> hash_pw(const std::string& password, const std::string& salt_hex) {
  std::string salt_hex_used = salt_hex;
  std::string salt;
  if (salt_hex_used.empty()) {
    salt = random_bytes(16);
    salt_hex_used = to_hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  } else if (!from_hex(salt_hex_used, salt)) {
    throw std::invalid_argument("salt is not hexadecimal");
  }
  return {salt_hex_used, derive(password, salt)};
}

bool check_pw(const std::string& password, const Json& record) {
  std::string salt_hex, hash;
  if (record.is_object()) {
    auto s = record.find("salt");
    auto h = record.find("hash");
    if (s != record.end() && s->is_string()) salt_hex = s->get<std::string>();
    if (h != record.end() && h->is_string()) hash = h->get<std::string>();
  }
  std::string salt;
  // from_hex also refuses an empty salt, so a record lacking either member is unusable.
  bool usable = !hash.empty() && from_hex(salt_hex, salt);
  // The same PBKDF2 work whether or not the record is usable, so the time
  // of a refusal tells nothing about the account.
  std::string got = derive(password, usable ? salt : std::string(16, '\0'));
  return usable && platform::equal_constant_time(got, hash);
}

bool has_password_form(const Json& record) {
  return record.is_object() && lower_hex_of_length(record, "salt", 32) && lower_hex_of_length(record, "hash", 64);
}

}  // namespace orv
