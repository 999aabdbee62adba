#include "base/json.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/word_bytes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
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

// Lone surrogates. The library's reader refuses a \u escape of a surrogate
// that is not half of a pair, yet browsers write one whenever a script cuts
// a text inside a pair. Such a text is read as rewritten here: every lone
// escape becomes two escapes the reader takes, the marker U+FDD0 and then
// U+E000 + (surrogate - U+D800), and every marker already in the text (raw
// or escaped) becomes the marker and U+E800, so a marker read always has its
// follower. The strings read are then turned back (unmark_lone_surrogates):
// each lone surrogate into its three-byte form, each marker into itself.
constexpr char32_t MARKER = 0xFDD0;
constexpr char32_t FOLLOWER_BASE = 0xE000;     // + (surrogate - U+D800)
constexpr char32_t FOLLOWER_MARKER = 0xE800;   // the marker itself
constexpr std::string_view MARKER_UTF8 = "\xEF\xB7\x90";

bool hex4_at(std::string_view s, size_t at, unsigned& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int d = hex_value(s[k]);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  return true;
}

bool is_high(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDFFF; }

// At s[i] == '\\': the length of the escape there (2, 6, or 12 for a pair)
// and, in `lone`, whether it is the escape of a lone surrogate, whose value
// `v` then holds.
size_t escape_at(std::string_view s, size_t i, bool& lone, unsigned& v) {
  lone = false;
  if (i + 1 >= s.size() || s[i + 1] != 'u' || !hex4_at(s, i + 2, v)) return 2;
  if (!is_surrogate(v)) return 6;
  unsigned low;
  if (is_high(v) && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4_at(s, i + 8, low) &&
      is_surrogate(low) && !is_high(low))
    return 12;
  lone = true;
  return 6;
}

// The text rewritten as above, or nothing when it holds no lone escape (the
// usual case: one pass from backslash to backslash).
std::optional<std::string> mark_lone_surrogates(std::string_view text) {
  bool any = false;
  bool lone;
  unsigned v;
  for (size_t i = text.find('\\'); i != std::string_view::npos && !any; i = text.find('\\', i)) {
    i += escape_at(text, i, lone, v);
    any = lone;
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      const size_t len = escape_at(text, i, lone, v);
      if (lone || (len == 6 && v == MARKER)) {
        append_escape(out, MARKER);
        append_escape(out, lone ? FOLLOWER_BASE + (v - 0xD800) : FOLLOWER_MARKER);
      } else {
        out.append(text, i, std::min(len, text.size() - i));
      }
      i += len;
    } else if (text.compare(i, MARKER_UTF8.size(), MARKER_UTF8) == 0) {
      append_escape(out, MARKER);
      append_escape(out, FOLLOWER_MARKER);
      i += MARKER_UTF8.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Turns a string read from a marked text back (see above).
void unmark_lone_surrogates(std::string& s) {
  size_t at = s.find(MARKER_UTF8);
  if (at == std::string::npos) return;
  std::string out(s, 0, at);
  while (at < s.size()) {
    char32_t follower = 0;
    if (s.compare(at, MARKER_UTF8.size(), MARKER_UTF8) == 0 && at + 6 <= s.size()) {
      const auto b = [&](size_t k) { return static_cast<unsigned char>(s[at + 3 + k]); };
      follower = static_cast<char32_t>((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
      if (b(0) >> 4 != 0xE || follower < FOLLOWER_BASE || follower > FOLLOWER_MARKER) follower = 0;
    }
    if (!follower) {  // not reached: every marker read has its follower
      out.push_back(s[at++]);
      continue;
    }
    // A surrogate takes the three-byte form that UTF-8 gives the code
    // points around it.
    encode_utf8(out, follower == FOLLOWER_MARKER ? MARKER : 0xD800 + (follower - FOLLOWER_BASE));
    at += 6;
    const size_t next = s.find(MARKER_UTF8, at);
    out.append(s, at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? s.size() : next;
  }
  s = std::move(out);
}

// Builds the value tree from the parser's events. Unlike the stock builder it
// refuses integers that do not fit 64 bits (they would become rounded
// doubles) and nesting deeper than MAX_JSON_DEPTH (writers, comparisons and
// text forms walk values recursively). It also collects each object's
// members in a movable list and builds the object once, at its final size,
// when it closes: the stock builder grows the member list one by one, and
// since its keys are const every growth deep-copies every member parsed so
// far, which for a large data file costs time and keeps memory high.
// Duplicate names keep the first position and the last value.
class TreeBuilder {
 public:
  // `unmark`: the text was rewritten by mark_lone_surrogates, and its
  // strings are turned back as they are read.
  TreeBuilder(Json& root, bool unmark) : root_(root), unmark_(unmark) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (text.find_first_of(".eE") == Json::string_t::npos) return false;
    return put(Json(v));
  }
  bool string(Json::string_t& v) {
    if (unmark_) unmark_lone_surrogates(v);
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& k) {
    if (unmark_) unmark_lone_surrogates(k);
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json obj(Json::value_t::object);
    auto& members = obj.get_ref<Json::object_t&>();
    members.reserve(f.members.size());
    if (f.members.size() <= 16) {
      for (auto& [k, v] : f.members) {
        const std::string& name = k;  // a structured binding cannot be captured before clang 16
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
        if (it != members.end())
          it->second = std::move(v);
        else
          members.emplace_back(std::move(k), std::move(v));
      }
    } else {
      std::unordered_map<std::string_view, size_t> seen;
      seen.reserve(f.members.size());
      for (auto& [k, v] : f.members) {
        auto it = seen.find(k);
        if (it != seen.end()) {
          (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v);
        } else {
          members.emplace_back(std::move(k), std::move(v));
          seen.emplace(members.back().first, members.size() - 1);
        }
      }
    }
    return put(std::move(obj));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.items.capacity() > f.items.size() + f.items.size() / 4) f.items.shrink_to_fit();
    Json arr(Json::value_t::array);
    arr.get_ref<Json::array_t&>() = std::move(f.items);
    return put(std::move(arr));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object = false;
    Json::array_t items;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
  };

  bool open(bool object) {
    if (stack_.size() >= MAX_JSON_DEPTH) return false;
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  bool put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().object) {
      Frame& f = stack_.back();
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }

  Json& root_;
  const bool unmark_;
  std::vector<Frame> stack_;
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
  // The stock lexer skips a byte-order mark silently; a state file or body
  // that starts with one is not valid JSON here.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return std::nullopt;
  // The stock lexer also takes a NUL byte for the end of the input, so
  // anything after one would be ignored unread. A raw NUL is never part of a
  // JSON text.
  if (!text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  const std::optional<std::string> marked = mark_lone_surrogates(text);
  if (marked) text = *marked;
  Json root;
  TreeBuilder builder(root, marked.has_value());
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::nullopt;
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
