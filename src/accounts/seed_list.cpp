#include "accounts/seed_list.h"

#include "accounts/passwords.h"
#include "base/json.h"

#include <sstream>

namespace orv {

std::string random_seed_password() {
  static const char* WORDS[] = {"Kamal", "Surya", "Megh", "Nadi", "Tara", "Vasant", "Ganga", "Sagar",
                                "Akash", "Pawan", "Moti", "Heera", "Chand", "Kiran", "Asha", "Veda"};
  constexpr size_t N = sizeof WORDS / sizeof WORDS[0];
  std::string r = random_bytes(4);
  auto byte = [&](int i) { return static_cast<unsigned char>(r[i]); };
  std::string word = WORDS[byte(0) % N];
  if (word.size() > 5) word.resize(5);
  // Four digits from the remaining random bytes (the slight bias is harmless here).
  unsigned v = (byte(1) << 16 | byte(2) << 8 | byte(3)) % 10000;
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04u", v);
  return word + "@" + digits;
}

std::map<std::string, std::string> load_or_create_seed_list(const fs::path& file,
                                                            const std::vector<std::string>& users) {
  std::map<std::string, std::string> found;
  std::string text;
  if (read_file(file, text)) {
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
    write_file_atomic(file, body);
  }
  return out;
}

}  // namespace orv
