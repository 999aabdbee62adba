#include "base/json.h"

#include "base/fs.h"
#include "base/parallel.h"
#include "base/text.h"
#include "base/word_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orv {

namespace {

// True when one of the 8 bytes of `w` is below 0x20, '"', '\\' or 0xED
// (the lead byte of a lone surrogate's form): only then does the word need
// the byte-by-byte path.
inline bool word_needs_escape(std::uint64_t w) {
  return (bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_equal(w, 0xED)) != 0;
}

// The bytes that need a look of their own, as a table for the byte path.
constexpr auto LOOK = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t[0xED] = true;
  return t;
}();

// \u and four lower-case hexadecimal digits.
void append_escape(std::string& out, char32_t cp) {
  static const char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 15]);
}

// The surrogate whose three-byte form starts at s[i].
char32_t surrogate_at(const std::string& s, size_t i) {
  return 0xD000 | (static_cast<char32_t>(s[i + 1] & 0x3F) << 6) | static_cast<char32_t>(s[i + 2] & 0x3F);
}

void append_string(std::string& out, const std::string& s) {
  out.push_back('"');
  size_t run = 0;  // start of the current stretch that needs no escape
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Most text needs no escape at all: step over it eight bytes at a time.
    if (i + 8 <= n) {
      if (!word_needs_escape(load8(s.data() + i))) {
        i += 8;
        continue;
      }
    }
    size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!LOOK[c]) continue;
      if (c == 0xED) {
        if (!lone_surrogate_at(s, i)) continue;
        // Written as its \u escape, so the text stays valid UTF-8 and reads
        // back as the same lone surrogate. A high one right before a low one
        // (texts joined in memory) is the pair's character, written as such.
        const char32_t cp = surrogate_at(s, i);
        out.append(s, run, i - run);
        if (cp < 0xDC00 && lone_surrogate_at(s, i + 3) && surrogate_at(s, i + 3) >= 0xDC00) {
          encode_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (surrogate_at(s, i + 3) - 0xDC00));
          i += 3;
        } else {
          append_escape(out, cp);
        }
        i += 2;  // the loop steps over the last byte
        run = i + 1;
        continue;
      }
      out.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_escape(out, c);
      }
    }
  }
  out.append(s, run, std::string::npos);
  out.push_back('"');
}

void append_scalar(std::string& out, const Json& v) {
  char buf[32];
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_float: out += float_repr(v.get<double>()); break;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
    default: break;
  }
}

void file_form_at(std::string& out, const Json& v, std::string_view eol, int depth) {
  if (v.is_object()) {
    if (v.empty()) { out += "{}"; return; }
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      out += eol;
      out.append(depth + 1, ' ');
      append_string(out, it.key());
      out += ": ";
      file_form_at(out, it.value(), eol, depth + 1);
    }
    out += eol;
    out.append(depth, ' ');
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) { out += "[]"; return; }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      out += eol;
      out.append(depth + 1, ' ');
      file_form_at(out, item, eol, depth + 1);
    }
    out += eol;
    out.append(depth, ' ');
    out.push_back(']');
  } else {
    append_scalar(out, v);
  }
}

// ------------------------------------------------------------------ reading
//
// The reader builds the value tree itself, straight from the bytes: one pass
// that checks the grammar, the UTF-8 of every text and the ranges of the
// numbers as it goes. It refuses integers that do not fit 64 bits (they would
// become rounded doubles) and nesting deeper than MAX_JSON_DEPTH (writers,
// comparisons and text forms walk values recursively), and builds every
// object and array once, at its final size, when it closes: the members and
// elements of the containers still open wait on two stacks that the whole
// reading shares, so nothing is grown one by one or copied again.
//
// A long array laid out one element per line, as the file form lays out the
// collections of the data file, is read on several threads: its text is cut
// at element lines into pieces, each piece read on its own, and the values
// joined in order. The cuts are only guesses taken from the layout; they
// count only when every piece, read strictly within its own bytes, ends
// exactly where the next one starts (the first starting where the array's
// first element does) and the last ends at the array's closing bracket. The
// values are then those a reading from front to back gives, and a text that
// is not valid fails as it would; any other outcome reads the array again
// from front to back. What the attempts look through and read in vain is
// bounded by twice the text, so a reading costs in proportion to its input
// whatever the layout.

constexpr size_t PARALLEL_MIN_BYTES = size_t{1} << 20;  // shorter arrays are read by one thread
constexpr size_t PIECE_MIN_BYTES = size_t{256} << 10;   // no piece of a parallel reading is shorter
constexpr size_t PARALLEL_MAX_DEPTH = 4;  // arrays nested deeper are read by one thread

// Threads of a parallel reading: the cores, at most 8.
unsigned reading_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

constexpr auto HEX = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<signed char>(10 + c);
  return t;
}();

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the valid UTF-8 sequence of two to four bytes at p (p < e):
// no overlong form, no surrogate, nothing above U+10FFFF. 0 when invalid.
inline size_t utf8_sequence(const char* p, const char* e) {
  const unsigned c = static_cast<unsigned char>(p[0]);
  const auto at = [p](int i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])); };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return e - p >= 2 && (at(1) & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && (at(2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (e - p < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && (at(2) & 0xC0) == 0x80 && (at(3) & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Past the bytes of a text that need no look of their own: printable ASCII
// other than '"' and '\\'. Eight bytes at a time while eight remain.
inline const char* skip_plain(const char* q, const char* e) {
  while (e - q >= 8) {
    const std::uint64_t w = load8(q);
    const std::uint64_t marked = bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below(w, 0x20) | (w & HIGH);
    if (marked) return q + first_marked(marked);
    q += 8;
  }
  while (q < e) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
    ++q;
  }
  return q;
}

bool hex4(const char* q, const char* e, unsigned& v) {
  if (e - q < 4) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = HEX[static_cast<unsigned char>(q[k])];
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// A small hash of a member name, for telling at a glance that a name has not
// occurred before in its object.
inline unsigned name_hash(const std::string& k) {
  if (k.empty()) return 0;
  const auto b = [&k](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(k[i])); };
  return (static_cast<unsigned>(k.size()) * 0x9Fu + b(0) * 0x3Bu + b(k.size() - 1) * 0x65u + b(k.size() / 2) * 0x11u) & 127u;
}

class Reader {
 public:
  // Reads [begin, end); `threads` above 1 lets long arrays be read in parallel.
  Reader(const char* begin, const char* end, unsigned threads)
      : p_(begin), end_(end), threads_(threads), budget_(threads > 1 ? 2 * static_cast<size_t>(end - begin) : 0) {}

  // The whole input as one value with only white space around it.
  bool document(Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // The elements of one piece of an array read in parallel (see above):
  // from the reader's start to its end, which is either where the next piece
  // starts (the last element then followed by ',') or, for the last piece,
  // the array's closing bracket.
  bool piece(std::vector<Json>& out, size_t depth, bool last) {
    for (;;) {
      Json v;
      if (!value(v, depth)) return false;
      out.push_back(std::move(v));
      skip_ws();
      if (p_ == end_) return last;
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
      if (p_ == end_) return !last;
    }
  }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // One value at p_; `depth` containers enclose it.
  bool value(Json& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        ++p_;
        out = Json(Json::value_t::string);
        return string(out.get_ref<Json::string_t&>());
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Json&& v, Json& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  // From q to the next '"' or '\\' of a text, over valid UTF-8 without
  // control characters; false when the text breaks that rule or ends first.
  bool to_quote_or_escape(const char*& q) const {
    for (;;) {
      q = skip_plain(q, end_);
      if (q == end_) return false;
      const char c = *q;
      if (c == '"' || c == '\\') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      const size_t n = utf8_sequence(q, end_);
      if (n == 0) return false;
      q += n;
    }
  }

  // The rest of a text whose opening quote is behind p_, through its
  // closing quote.
  bool string(std::string& out) {
    const char* q = p_;
    if (!to_quote_or_escape(q)) return false;
    out.assign(p_, q);
    p_ = q;
    if (*q == '"') {
      ++p_;
      return true;
    }
    return escaped(out);
  }

  // The rest of a text from its first backslash at p_, appended to `out`.
  // A \u escape of a surrogate that is not half of a pair is kept as the
  // surrogate's three-byte form (see json.h).
  bool escaped(std::string& out) {
    for (const char* q = p_;;) {
      const char* const run = q;  // bytes taken as they are, up to the next escape
      if (!to_quote_or_escape(q)) return false;
      out.append(run, q);
      if (*q == '"') {
        p_ = q + 1;
        return true;
      }
      if (end_ - q < 2) return false;
      switch (q[1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned v, low;
          if (!hex4(q + 2, end_, v)) return false;
          q += 6;
          char32_t cp = v;
          if (v >= 0xD800 && v <= 0xDBFF && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u' && hex4(q + 2, end_, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            q += 6;
          }
          encode_utf8(out, cp);
          continue;
        }
        default: return false;
      }
      q += 2;
    }
  }

  bool number(Json& out) {
    const char* const start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end_ || !is_digit(*q)) return false;
    const char* const digits = q;
    if (*q == '0')
      ++q;
    else
      while (q != end_ && is_digit(*q)) ++q;
    const char* const digits_end = q;
    bool whole = true;
    if (q != end_ && *q == '.') {
      ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q != end_ && is_digit(*q)) ++q;
      whole = false;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q != end_ && is_digit(*q)) ++q;
      whole = false;
    }
    p_ = q;
    if (whole) {
      // Exact or refused: 19 digits always fit, 20 only up to 2^64 - 1.
      const size_t n = static_cast<size_t>(digits_end - digits);
      if (n > 20) return false;
      std::uint64_t m = 0;
      for (const char* d = digits; d != digits_end; ++d) {
        const unsigned digit = static_cast<unsigned>(*d - '0');
        if (n == 20 && d == digits_end - 1 &&
            (m > std::numeric_limits<std::uint64_t>::max() / 10 ||
             (m == std::numeric_limits<std::uint64_t>::max() / 10 && digit > std::numeric_limits<std::uint64_t>::max() % 10)))
          return false;
        m = m * 10 + digit;
      }
      if (!negative) {
        out = Json(m);
      } else {
        constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
        if (m > MIN_MAGNITUDE) return false;
        out = Json(m == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m));
      }
      return true;
    }
    double d = 0;
    const auto r = std::from_chars(start, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large is refused; too small to hold is taken as the nearest
      // double (0 or a subnormal) as the C library rounds it.
      const std::string text(start, q);
      d = std::strtod(text.c_str(), nullptr);
      if (!std::isfinite(d)) return false;
    } else if (r.ec != std::errc() || r.ptr != q) {
      return false;
    }
    out = Json(d);
    return true;
  }

  // The items of a container from p_, just past its opening bracket,
  // through its closing bracket `close`: `item` reads each one, and the
  // separators and white space around them are checked here.
  template <class Item>
  bool items(char close, Item item) {
    skip_ws();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  bool object(Json& out, size_t depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++p_;
    const size_t base = members_.size();
    const bool read = items('}', [&] {
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      members_.emplace_back();
      if (!string(members_.back().first)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      Json v;  // the value's own members go on the stack meanwhile
      if (!value(v, depth)) return false;
      members_.back().second = std::move(v);
      return true;
    });
    if (!read) return false;
    out = object_of(base);
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    return true;
  }

  // The object of the members on the stack from `base`. A name that occurs
  // twice keeps the position of its first occurrence and its last value.
  Json object_of(size_t base) {
    Json obj(Json::value_t::object);
    auto& m = obj.get_ref<Json::object_t&>();
    const size_t n = members_.size() - base;
    m.reserve(n);
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(base);
    if (n <= 32) {
      std::uint64_t seen[2] = {0, 0};  // the hashes of the names taken so far
      for (auto it = begin; it != members_.end(); ++it) {
        const unsigned h = name_hash(it->first);
        const std::uint64_t bit = std::uint64_t{1} << (h & 63);
        if (seen[h >> 6] & bit) {
          auto same = std::find_if(m.begin(), m.end(), [&](const auto& member) { return member.first == it->first; });
          if (same != m.end()) {
            same->second = std::move(it->second);
            continue;
          }
        }
        seen[h >> 6] |= bit;
        m.emplace_back(std::move(it->first), std::move(it->second));
      }
    } else {
      std::unordered_map<std::string_view, size_t> at;
      at.reserve(n);
      for (auto it = begin; it != members_.end(); ++it) {
        auto found = at.find(it->first);
        if (found != at.end()) {
          (m.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(it->second);
        } else {
          m.emplace_back(std::move(it->first), std::move(it->second));
          at.emplace(m.back().first, m.size() - 1);
        }
      }
    }
    return obj;
  }

  bool array(Json& out, size_t depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    const char* const open = p_;
    if (budget_ > 0 && depth <= PARALLEL_MAX_DEPTH && static_cast<size_t>(end_ - p_) >= PARALLEL_MIN_BYTES &&
        in_parallel(out, depth))
      return true;
    p_ = open + 1;
    const size_t base = items_.size();
    const bool read = items(']', [&] {
      Json v;
      if (!value(v, depth)) return false;
      items_.push_back(std::move(v));
      return true;
    });
    if (!read) return false;
    out = Json(Json::value_t::array);
    auto& a = out.get_ref<Json::array_t&>();
    const auto begin = items_.begin() + static_cast<std::ptrdiff_t>(base);
    a.reserve(static_cast<size_t>(items_.end() - begin));
    std::move(begin, items_.end(), std::back_inserter(a));
    items_.erase(begin, items_.end());
    return true;
  }

  // The array whose '[' is at p_, read in pieces on several threads as
  // described at the top. False when its layout offers no cuts or the pieces
  // do not fit; the caller then reads it from front to back.
  bool in_parallel(Json& out, size_t depth) {
    // The first element on a line of its own, indented by `indent` spaces.
    const char* q = p_ + 1;
    if (q != end_ && *q == '\r') ++q;
    if (q == end_ || *q != '\n') return false;
    const char* first = ++q;
    while (q != end_ && *q == ' ') ++q;
    const size_t indent = static_cast<size_t>(q - first);
    if (q == end_ || indent == 0 || is_ws(*q) || *q == ']') return false;
    first = q;
    // The closing bracket: the first ']' alone on a line, one space less
    // indented, within what the budget still lets the search look through.
    const char* const limit = first + std::min(budget_, static_cast<size_t>(end_ - first));
    const char* close = nullptr;
    for (const char* s = first; (s = static_cast<const char*>(std::memchr(s, ']', static_cast<size_t>(limit - s))));
         ++s) {
      const size_t before = static_cast<size_t>(s - first);
      if (before >= indent && s[-static_cast<std::ptrdiff_t>(indent)] == '\n' &&
          std::all_of(s - (indent - 1), s, [](char c) { return c == ' '; })) {
        close = s;
        break;
      }
    }
    budget_ -= static_cast<size_t>((close ? close : limit) - first);
    if (!close || static_cast<size_t>(close - first) < PARALLEL_MIN_BYTES) return false;
    // The cuts: in each share of the bytes but the first, its first element
    // line (after a line that ends in ',', indented as the first element).
    const size_t bytes = static_cast<size_t>(close - first);
    const size_t pieces = std::min<size_t>(threads_, bytes / PIECE_MIN_BYTES);
    if (pieces < 2) return false;
    std::vector<const char*> starts{first};
    for (size_t j = 1; j < pieces; ++j) {
      const char* s = std::max(first + bytes * j / pieces, starts.back() + 1);
      const char* const share_end = first + bytes * (j + 1) / pieces;
      for (; s < share_end && (s = static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(share_end - s))));
           ++s) {
        const char* line = s + 1;
        const char* end_of_last = s[-1] == '\r' ? s - 1 : s;
        if (static_cast<size_t>(close - line) > indent && end_of_last[-1] == ',' &&
            std::all_of(line, line + indent, [](char c) { return c == ' '; }) && !is_ws(line[indent])) {
          starts.push_back(line + indent);
          break;
        }
      }
    }
    if (starts.size() < 2) return false;
    std::vector<std::vector<Json>> parts(starts.size());
    std::atomic<bool> fits{true};
    parallel_for(starts.size(), static_cast<unsigned>(starts.size()), [&](size_t j) {
      if (!fits) return;
      const bool last = j + 1 == starts.size();
      const char* const end = last ? close : starts[j + 1];
      // Room for as many elements as the piece could hold at a few dozen
      // bytes each: pages of it that stay unused are never touched.
      parts[j].reserve(static_cast<size_t>(end - starts[j]) / 32);
      Reader r(starts[j], end, 1);
      if (!r.piece(parts[j], depth, last)) fits = false;
    });
    if (!fits) {
      budget_ -= std::min(budget_, bytes);
      return false;
    }
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    out = Json(Json::value_t::array);
    auto& a = out.get_ref<Json::array_t&>();
    a.reserve(total);
    for (auto& part : parts) {
      std::move(part.begin(), part.end(), std::back_inserter(a));
      std::vector<Json>().swap(part);
    }
    p_ = close + 1;
    return true;
  }

  const char* p_;
  const char* end_;
  const unsigned threads_;
  size_t budget_;  // bytes the attempts at a parallel reading may still cost
  // The elements and members of the containers still open, innermost last.
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest digits and the decimal exponent, from the scientific form.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  int n = static_cast<int>(digits.size());
  if (exp >= 16 || exp < -4) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(-exp - 1, '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    out.append(exp + 1 - n, '0');
    out += ".0";
  } else {
    out.append(digits, 0, exp + 1);
    out.push_back('.');
    out.append(digits, exp + 1, std::string::npos);
  }
  return out;
}

void append_compact(std::string& out, const Json& v) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_string(out, it.key());
      out += ": ";
      append_compact(out, it.value());
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      append_compact(out, item);
    }
    out.push_back(']');
  } else {
    append_scalar(out, v);
  }
}

std::string to_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

void append_file_form(std::string& out, const Json& value, std::string_view eol) {
  file_form_at(out, value, eol, 0);
}

void append_file_form_at(std::string& out, const Json& value, std::string_view eol, int depth) {
  file_form_at(out, value, eol, depth);
}

void append_file_form_of_compact(std::string& out, std::string_view compact, std::string_view eol, int depth) {
  const char* p = compact.data();
  const size_t n = compact.size();
  size_t run = 0;  // start of the bytes not yet copied out
  size_t i = 0;
  auto new_line = [&](int level) {
    out += eol;
    out.append(static_cast<size_t>(level), ' ');
  };
  while (i < n) {
    switch (p[i]) {
      case '"':
        // A string is copied as it stands; only its closing quote matters.
        for (++i; i < n;) {
          if (i + 8 <= n) {
            const std::uint64_t w = load8(p + i);
            const std::uint64_t marked = bytes_equal(w, '"') | bytes_equal(w, '\\');
            if (!marked) {
              i += 8;
              continue;
            }
            i += first_marked(marked);
          }
          if (p[i] == '"') {
            ++i;
            break;
          }
          i += p[i] == '\\' ? 2 : 1;
        }
        break;
      case '{':
      case '[':
        if (i + 1 < n && (p[i + 1] == '}' || p[i + 1] == ']')) {  // empty: as it stands
          i += 2;
          break;
        }
        out.append(p + run, i + 1 - run);
        new_line(++depth);
        run = ++i;
        break;
      case '}':
      case ']':
        out.append(p + run, i - run);
        new_line(--depth);
        out.push_back(p[i]);
        run = ++i;
        break;
      case ',':  // always followed by one space in the compact form
        out.append(p + run, i + 1 - run);
        new_line(depth);
        run = i = std::min(i + 2, n);
        break;
      default:
        ++i;
    }
  }
  if (run < n) out.append(p + run, n - run);
}

std::string to_file_form(const Json& value, std::string_view eol) {
  std::string out;
  file_form_at(out, value, eol, 0);
  return out;
}

std::optional<Json> parse_json(std::string_view text) {
  Json root;
  try {
    Reader reader(text.data(), text.data() + text.size(), reading_threads());
    if (!reader.document(root)) return std::nullopt;
  } catch (...) {
    return std::nullopt;  // out of memory: not taken as a value
  }
  return root;
}

Json read_json(const std::filesystem::path& path, const Json& fallback) {
  std::string bytes;
  if (!read_file(path, bytes)) return fallback;
  auto parsed = parse_json(bytes);
  return parsed ? std::move(*parsed) : fallback;
}

void write_json(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, to_file_form(value));
}

bool is_set(const Json* v) {
  if (!v) return false;
  switch (v->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer: return v->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v->empty();
    default: return false;
  }
}

}  // namespace orv
