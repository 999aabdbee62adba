/*
 * Turns JSON values into text in two forms and reads JSON text back under stricter rules than the
 * library's own parser. Both writers walk a value recursively and share the same string and scalar
 * output, so the forms differ only in separators, line ends and indents. They append to a string
 * the caller passes down, so nested values need no texts of their own. Reading goes through one
 * parser that reports bad input as an empty result, which the file reader turns into the caller's
 * fallback.
 */
#include "store/json.h"

#include "shell/fs.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orv {

namespace {

// Copies stretches that need no escape in one go and breaks them only at a quote, a backslash or a
// control character. For a"b the quote at index 1 flushes a, run becomes 2, and the append after
// the loop adds b.
void append_string(std::string& out, const std::string& s) {
  static const char HEX[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the current stretch that needs no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, the bytes of non-ASCII UTF-8 text could be negative, pass for
    // control characters and be escaped. As it is they are copied unchanged.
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
  out.append(s, run, std::string::npos);
  out.push_back('"');
}

void append_scalar(std::string& out, const Json& v) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room here.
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

// Indents by one space per level and puts the line end before each item and before the closing
// bracket, so no line has trailing spaces. Line ends inside texts are escaped by append_string, so
// raw ones come only from eol.
void append_file_form(std::string& out, const Json& v, std::string_view eol, int depth) {
  if (v.is_object()) {
    // Without this early return an empty object would be spread over two lines.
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
      append_file_form(out, it.value(), eol, depth + 1);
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
      append_file_form(out, item, eol, depth + 1);
    }
    out += eol;
    out.append(depth, ' ');
    out.push_back(']');
  } else {
    append_scalar(out, v);
  }
}

// Builds the DOM like nlohmann's own parser but refuses integers that do not
// fit 64 bits (the stock parser would turn them into rounded doubles).
// It also refuses nesting deeper than MAX_DEPTH: the writers, comparisons and
// text forms walk values recursively, and no client data comes near it.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit StrictSax(Json& root) : Base(root, false) {}
  bool number_float(Json::number_float_t val, const Json::string_t& text) {
    // The lexer hands an integer too large for 64 bits over as a float, recognisable by its text:
    // 18446744073709551616 has no point or exponent and is refused, while 1e3 is accepted.
    if (text.find_first_of(".eE") == Json::string_t::npos) return false;
    return Base::number_float(val, text);
  }
  // Returning false stops the parse. The depth counts objects and arrays together and drops again
  // when one ends, so siblings do not add up.
  bool start_object(std::size_t n) { return ++depth_ <= MAX_JSON_DEPTH && Base::start_object(n); }
  bool start_array(std::size_t n) { return ++depth_ <= MAX_JSON_DEPTH && Base::start_array(n); }
  bool end_object() { --depth_; return Base::end_object(); }
  bool end_array() { --depth_; return Base::end_array(); }

 private:
  size_t depth_ = 0;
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
  // 1e16 is written 1e+16 and 0.00001 as 1e-05, with at least two exponent digits, while 0.0001
  // (exponent -4) stays in plain decimals.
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
    // The added .0 keeps a whole number a float when it is read back: 1500 has digits 15 and
    // exponent 3, so two zeros follow and the text is 1500.0.
    out += ".0";
  } else {
    out.append(digits, 0, exp + 1);
    out.push_back('.');
    out.append(digits, exp + 1, std::string::npos);
  }
  return out;
}

// The separators here must stay the same as those in json_parallel.cpp, which joins pieces made by
// this function with its own copies of them.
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

std::string to_file_form(const Json& value, std::string_view eol) {
  std::string out;
  append_file_form(out, value, eol, 0);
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
  StrictSax sax(root);
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but whitespace after the value.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  // A failed parse can leave root partly filled, so it is dropped here.
  if (!ok || sax.is_errored()) return std::nullopt;
  return root;
}

// A file that cannot be read and one that does not parse both give the fallback; the caller cannot
// tell them apart.
Json read_json(const std::filesystem::path& path, const Json& fallback) {
  std::string bytes;
  if (!read_file(path, bytes)) return fallback;
  auto parsed = parse_json(bytes);
  return parsed ? std::move(*parsed) : fallback;
}

void write_json(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, to_file_form(value));
}

// Zero, false, null and empty texts, arrays or objects count as not set, but the text "0" is set.
// The merge relies on this: an empty "del" list is treated as absent and so needs no admin.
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
