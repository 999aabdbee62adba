#include "base/json.h"

#include "base/fs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv {

namespace {

// True when one of the 8 bytes of `w` is below 0x20, '"' or '\\': only
// then does the word need the byte-by-byte path.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  std::uint64_t below = (w - ONES * 0x20) & ~w & HIGHS;
  std::uint64_t q = w ^ (ONES * 0x22), quote = (q - ONES) & ~q & HIGHS;
  std::uint64_t b = w ^ (ONES * 0x5C), slash = (b - ONES) & ~b & HIGHS;
  return (below | quote | slash) != 0;
}

void append_string(std::string& out, const std::string& s) {
  static const char HEX[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the current stretch that needs no escape
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Most text needs no escape at all: step over it eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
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
        default:
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 15]);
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
  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (text.find_first_of(".eE") == Json::string_t::npos) return false;
    return put(Json(v));
  }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& k) {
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
    std::vector<Json> items;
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
  Json root;
  TreeBuilder builder(root);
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
