#include "audit/needle_anchor.h"

#include "audit/fast_lower.h"
#include "base/text.h"

#include <cstring>

namespace orv {

namespace {

// Characters that the compact text of a line's value may hold where the raw
// line holds none: the layout (spaces, separators, brackets, quotes), and
// what numbers are written with ("1E2" is written 100.0, a long one 1e+20).
// Numbers beyond a double's range make the line invalid JSON.
bool made_outside_strings(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= '0' && c <= '9') return true;
  return c < 0x80 && std::strchr(" \"\\,:{}[].-+e", static_cast<int>(c)) != nullptr;
}

bool ascii_lower_letter(unsigned char b) { return b >= 'a' && b <= 'z'; }

// How often a byte is met in audit lines, roughly (English letter
// frequencies; the bytes every Devanagari character holds high): the part
// is looked for by its rarest byte, so few places need a closer look.
int commonness(unsigned char b) {
  static const unsigned char letters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2, 8, 40, 24,
                                            67, 75, 19, 1,  60, 63,  91, 28, 10, 24, 2,  20, 1};
  if (ascii_lower_letter(b)) return 2 * letters[b - 'a'];  // both cases are looked for
  if (b == 0xE0 || b == 0xA4 || b == 0xA5) return 500;    // lead and second bytes of Devanagari
  if (b >= 0x80 && b <= 0xBF) return 30;                   // other continuation bytes
  if (b >= 0x80) return 5;                                 // lead bytes of other scripts
  return 10;
}

}  // namespace

NeedleAnchor::NeedleAnchor(std::string_view needle, const ByteCounts* sample) {
  auto weight = [&](unsigned char b) -> std::uint64_t {
    if (!sample) return static_cast<std::uint64_t>(commonness(b));
    return (*sample)[b] + (ascii_lower_letter(b) ? (*sample)[b - 32] : 0);
  };
  // The runs of characters that qualify; of each, its rarest byte.
  std::uint64_t best_weight = 0;
  for (size_t i = 0; i < needle.size();) {
    size_t at = i, len = 0, key = 0;
    std::uint64_t key_weight = 0;
    for (; i < needle.size();) {
      char32_t cp;
      const size_t n = decode_utf8(needle, i, cp);
      if (!n || made_outside_strings(cp) || !lowered_only_from_itself(cp)) {
        i += n ? n : 1;
        break;
      }
      for (size_t k = i; k < i + n; ++k) {
        const std::uint64_t w = weight(static_cast<unsigned char>(needle[k]));
        if (len == 0 || w < key_weight) {
          key = k - at;
          key_weight = w;
        }
        ++len;
      }
      i += n;
    }
    if (len == 0) continue;
    if (run_.empty() || key_weight < best_weight || (key_weight == best_weight && len > run_.size())) {
      run_ = std::string(needle.substr(at, len));
      key_ = key;
      best_weight = key_weight;
    }
  }
  key_count_ = best_weight;
  key_folds_ = !run_.empty() && ascii_lower_letter(static_cast<unsigned char>(run_[key_]));
}

bool NeedleAnchor::run_at(const char* p) const {
  for (size_t k = 0; k < run_.size(); ++k) {
    const unsigned char want = static_cast<unsigned char>(run_[k]), got = static_cast<unsigned char>(p[k]);
    if (got != want && !(ascii_lower_letter(want) && got == want - 32)) return false;
  }
  return true;
}

std::string NeedleAnchor::marks() const {
  std::string out = "\\";
  if (run_.empty()) return out;
  out += run_[key_];
  if (key_folds_) out += static_cast<char>(run_[key_] - 32);
  return out;
}

bool NeedleAnchor::may_match(std::string_view line) const {
  if (run_.empty() || line.find('\\') != std::string_view::npos) return true;
  if (line.size() < run_.size()) return false;
  // Places where the key byte can stand: from key_ to the last one that
  // leaves room for the rest of the run.
  const char* const first = line.data() + key_;
  const char* const end = line.data() + (line.size() - run_.size() + key_ + 1);
  const char key = run_[key_];
  auto next = [&](const char* from, char b) {
    const void* hit = std::memchr(from, b, static_cast<size_t>(end - from));
    return hit ? static_cast<const char*>(hit) : end;
  };
  const char* lower_at = next(first, key);
  const char* upper_at = key_folds_ ? next(first, static_cast<char>(key - 32)) : end;
  while (lower_at != end || upper_at != end) {
    const bool lower_first = lower_at < upper_at;
    const char* p = lower_first ? lower_at : upper_at;
    if (run_at(p - key_)) return true;
    if (lower_first)
      lower_at = next(p + 1, key);
    else
      upper_at = next(p + 1, static_cast<char>(key - 32));
  }
  return false;
}

}  // namespace orv
