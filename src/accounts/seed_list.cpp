#include "accounts/seed_list.h"

#include "accounts/passwords.h"
#include "base/json.h"

#include <sstream>

namespace orv {

std::string random_seed_password() {
  constexpr unsigned N = SEED_ALPHABET.size();
  // Bytes at or above the largest multiple of N are dropped, so every
  // character is equally likely.
  constexpr unsigned TAKE_BELOW = 256 / N * N;
  std::string out;
  std::string pool;
  size_t at = 0;
  for (int g = 0; g < SEED_GROUPS; ++g) {
    if (g > 0) out += '-';
    for (int c = 0; c < SEED_GROUP_CHARS;) {
      if (at == pool.size()) {
        pool = random_bytes(32);
        at = 0;
      }
      const auto b = static_cast<unsigned char>(pool[at++]);
      if (b >= TAKE_BELOW) continue;
      out += SEED_ALPHABET[b % N];
      ++c;
    }
  }
  return out;
}

std::map<std::string, std::string> load_or_create_seed_list(const fs::path& file,
                                                            const std::vector<std::string>& users) {
  std::map<std::string, std::string> found;
  std::string text;
  if (read_file(file, text)) {
    // Notepad saves UTF-8 with a byte-order mark and CR LF line ends; the
    // mark would otherwise become part of the first user name.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t sp = line.find(' ');
      if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
      found[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  bool drawn = false;
  std::map<std::string, std::string> out;
  for (const auto& u : users) {
    auto it = found.find(u);
    if (it != found.end() && !it->second.empty()) {
      out[u] = it->second;
    } else {
      out[u] = random_seed_password();
      drawn = true;
    }
  }
  if (drawn) {
    std::string body;
    for (const auto& u : users) body += u + " " + out[u] + std::string(EOL);
    write_private_file_atomic(file, body);
  }
  return out;
}

}  // namespace orv
