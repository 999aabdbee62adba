#include "audit/audit.h"

#include "shell/fs.h"
#include "shell/platform.h"
#include "store/text.h"
#include "store/time_forms.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

namespace orv {

namespace {

constexpr long long DEFAULT_LIMIT = 300;
constexpr long long MAX_LIMIT = 2000;
// The query reads the files from their end in blocks of this size.
constexpr size_t READ_BLOCK = 65536;
// Lines nested deeper or with larger objects than this are not taken on the
// fast path; the full parser handles them.
constexpr size_t FAST_MAX_DEPTH = 32;
constexpr size_t FAST_MAX_MEMBERS = 64;

std::string failure_line(const std::string& what) { return "  audit लिहिता आला नाही: " + what; }

std::string errno_text(int err) { return err ? std::generic_category().message(err) : "write failed"; }

// Hands out the lines of a file from the last to the first, reading the file
// backwards in blocks, so a query that fills its result early reads only the
// file's end. Only the bytes present when the file was opened are read; a
// line being appended meanwhile is simply not seen.
class BackwardLines {
 public:
  explicit BackwardLines(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    std::uintmax_t size = fs::file_size(p, ec);
    if (ec) return;
    in_.open(p, std::ios::binary);
    if (!in_) return;
    unread_ = size;
    done_ = false;
  }

  // The next line without its LF (a CR before the LF is kept), or false once
  // the first line has been handed out or the file cannot be read further.
  // The view is valid until the next call.
  bool next(std::string_view& line) {
    for (;;) {
      if (done_) return false;
      if (!breaks_.empty()) {
        size_t nl = breaks_.back();
        breaks_.pop_back();
        line = std::string_view(buf_).substr(nl + 1, end_ - nl - 1);
        end_ = nl;
        return true;
      }
      if (unread_ == 0) {
        line = std::string_view(buf_.data(), end_);
        done_ = true;
        return true;
      }
      // Put the block before in front of the rest, which holds no line end.
      // The block is at least as long as that rest, so a very long line
      // costs linear time, not quadratic.
      size_t want = static_cast<size_t>(std::min<std::uintmax_t>(std::max(READ_BLOCK, end_), unread_));
      std::string block(want + end_, '\0');
      std::memcpy(block.data() + want, buf_.data(), end_);
      in_.seekg(static_cast<std::streamoff>(unread_ - want));
      if (!in_.read(block.data(), static_cast<std::streamsize>(want))) {
        done_ = true;  // a read failure ends this file
        return false;
      }
      unread_ -= want;
      buf_.swap(block);
      end_ = buf_.size();
      // Line ends are found forwards (memchr is fast) and handed out backwards.
      for (const char *p = buf_.data(), *stop = buf_.data() + want;
           (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)))) != nullptr;
           ++p)
        breaks_.push_back(static_cast<size_t>(p - buf_.data()));
    }
  }

 private:
  std::ifstream in_;
  std::uintmax_t unread_ = 0;  // bytes of the file before buf_ not read yet
  std::string buf_;            // buf_[0, end_) is read but not handed out
  size_t end_ = 0;
  std::vector<size_t> breaks_;  // positions of the LFs in buf_[0, end_)
  bool done_ = true;
};

int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Bytes that stand for themselves inside a compact string: printable ASCII
// other than '"' and '\\'.
struct PlainBytes {
  bool table[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes PLAIN;

// A string at s[pos] == '"' in valid UTF-8 with exactly the escapes the
// compact writer uses; on success pos moves past its closing quote.
bool scan_compact_string(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  const char* p = s.data();
  size_t i = pos + 1;
  for (;;) {
    while (i < n && PLAIN.table[static_cast<unsigned char>(p[i])]) ++i;
    if (i >= n) return false;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c >= 0x80) {
      // Three-byte forms (Devanagari among them) checked in place: no
      // overlong forms after E0, no surrogates after ED.
      if ((c & 0xF0) == 0xE0) {
        if (i + 2 >= n) return false;
        unsigned char c1 = static_cast<unsigned char>(p[i + 1]), c2 = static_cast<unsigned char>(p[i + 2]);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c == 0xE0 && c1 < 0xA0) ||
            (c == 0xED && c1 >= 0xA0))
          return false;
        i += 3;
        continue;
      }
      char32_t cp;
      size_t len = decode_utf8(s, i, cp);
      if (!len) return false;
      i += len;
      continue;
    }
    if (c != '\\' || i + 1 >= n) return false;  // a raw control character
    char e = p[i + 1];
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
      i += 2;
      continue;
    }
    // \u00XX only for the control characters without a short escape.
    if (e != 'u' || i + 5 >= n || p[i + 2] != '0' || p[i + 3] != '0') return false;
    int h = lower_hex(p[i + 4]), l = lower_hex(p[i + 5]);
    if (h < 0 || l < 0) return false;
    int v = h * 16 + l;
    if (v >= 0x20 || v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D) return false;
    i += 6;
  }
}

// An integer as the compact writer prints it, short enough to fit 64 bits
// either way (longer ones go to the full parser).
bool scan_compact_int(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  size_t i = pos;
  bool neg = s[i] == '-';
  if (neg) ++i;
  if (i >= n || s[i] < '0' || s[i] > '9') return false;
  if (s[i] == '0') {
    pos = i + 1;
    return !neg;  // "-0" reads back as 0
  }
  size_t first = i;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  pos = i;
  return i - first <= 18;
}

// Recognises a line that is a JSON object written exactly in the compact
// form. Parsing such a line and writing it again gives the same bytes, so its
// raw text is the text the search looks at, and it needs no parse until it
// goes into the result. Anything else (other spacing, other escapes, numbers
// with a fraction, long integers, repeated member names, deep nesting) is
// left to the full parser, which decides by the stored value.
class CompactLine {
 public:
  // True for such a line; `u` then holds the raw text of the top-level "u"
  // value (quotes and escapes included), or is empty when there is none.
  bool check(std::string_view s, std::string_view& u) {
    u = {};
    if (s.empty() || s[0] != '{') return false;
    stack_.clear();
    keys_.clear();
    const size_t n = s.size();
    size_t i = 0;
    size_t u_start = std::string_view::npos;  // set while the top-level "u" value is scanned
    enum { VALUE, KEY, AFTER } state = VALUE;
    for (;;) {
      switch (state) {
        case VALUE: {
          if (i >= n) return false;
          char c = s[i];
          if (c == '{' || c == '[') {
            bool obj = c == '{';
            ++i;
            if (i < n && s[i] == (obj ? '}' : ']')) {
              ++i;
              state = AFTER;
            } else {
              if (stack_.size() >= FAST_MAX_DEPTH) return false;
              stack_.push_back({obj, keys_.size(), 0});
              state = obj ? KEY : VALUE;
            }
          } else if (c == '"') {
            if (!scan_compact_string(s, i)) return false;
            state = AFTER;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!scan_compact_int(s, i)) return false;
            state = AFTER;
          } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
            i += 4;
            state = AFTER;
          } else if (s.compare(i, 5, "false") == 0) {
            i += 5;
            state = AFTER;
          } else {
            return false;
          }
          break;
        }
        case KEY: {
          if (i >= n || s[i] != '"') return false;
          size_t start = i;
          if (!scan_compact_string(s, i)) return false;
          // Compact strings are one-to-one with their values, so equal raw
          // names are equal names.
          std::string_view key = s.substr(start, i - start);
          Frame& f = stack_.back();
          if (keys_.size() - f.keys_begin >= FAST_MAX_MEMBERS) return false;
          unsigned first = static_cast<unsigned char>(key[key.size() > 2 ? 1 : 0]);
          std::uint64_t bit = std::uint64_t{1} << ((first * 7 + key.size()) & 63);
          if (f.seen & bit) {
            for (size_t k = f.keys_begin; k < keys_.size(); ++k)
              if (keys_[k] == key) return false;
          }
          f.seen |= bit;
          keys_.push_back(key);
          if (i + 1 >= n || s[i] != ':' || s[i + 1] != ' ') return false;
          i += 2;
          if (stack_.size() == 1 && key == "\"u\"") u_start = i;
          state = VALUE;
          break;
        }
        case AFTER: {
          if (stack_.empty()) return i == n;
          if (u_start != std::string_view::npos && stack_.size() == 1) {
            u = s.substr(u_start, i - u_start);
            u_start = std::string_view::npos;
          }
          const Frame f = stack_.back();
          if (i < n && s[i] == (f.object ? '}' : ']')) {
            ++i;
            keys_.resize(f.keys_begin);
            stack_.pop_back();
          } else if (i + 1 < n && s[i] == ',' && s[i + 1] == ' ') {
            i += 2;
            state = f.object ? KEY : VALUE;
          } else {
            return false;
          }
          break;
        }
      }
    }
  }

 private:
  struct Frame {
    bool object;
    size_t keys_begin;
    std::uint64_t seen;  // one bit per name seen, so most names need no comparison
  };
  std::vector<Frame> stack_;
  std::vector<std::string_view> keys_;
};

// The Unicode lower-case mapping of one code point, from a table built once
// for the first 4096 code points (Latin, Greek, Cyrillic, Devanagari...).
char32_t lower_cp(char32_t cp) {
  constexpr char32_t TABLE_SIZE = 4096;
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(TABLE_SIZE);
    for (char32_t c = 0; c < TABLE_SIZE; ++c)
      t[c] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    return t;
  }();
  if (cp < TABLE_SIZE) return table[cp];
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Appends lower(s) to out: the Unicode lower-case mapping code point by code
// point, bytes that are not UTF-8 kept as they are (the same mapping as
// lower(), without its per-call allocation; this runs on every line).
void append_lower(std::string& out, std::string_view s) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  const size_t n = s.size();
  const char* p = s.data();
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n;) {
    // Eight ASCII bytes at a time: 0x20 is added to the bytes 'A' to 'Z'.
    if (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      if (!(x & HIGH)) {
        std::uint64_t upper = ((x + ONES * (0x80 - 'A')) ^ (x + ONES * (0x80 - 'Z' - 1))) & HIGH;
        x |= upper >> 2;
        char bytes[8];
        std::memcpy(bytes, &x, 8);
        out.append(bytes, 8);
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (!len) {
      out.push_back(p[i]);
      ++i;
      continue;
    }
    char32_t low = lower_cp(cp);
    if (low == cp)
      out.append(p + i, len);
    else
      encode_utf8(out, low);
    i += len;
  }
}

// A whole decimal number with an optional sign; out-of-range values saturate
// (they are capped or mean "at most one" anyway).
long long parse_limit(const std::string& text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_ascii_digits(s)) throw HttpFailure("limit is not a whole number");
  unsigned long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range || v > static_cast<unsigned long long>(LLONG_MAX))
    return neg ? LLONG_MIN : LLONG_MAX;
  return neg ? -static_cast<long long>(v) : static_cast<long long>(v);
}

// Whether the file of `size` bytes ends in a LF (also when it cannot be
// read: nothing is added then).
bool ends_with_line_end(const fs::path& p, std::uintmax_t size) {
  std::ifstream in(p, std::ios::binary);
  char last = '\n';
  if (in && in.seekg(static_cast<std::streamoff>(size - 1)) && in.get(last)) return last == '\n';
  return true;
}

}  // namespace

std::vector<std::string> append_audit(App& app, const Json& entries, const std::string& user,
                                      const std::string& ip) {
  std::vector<std::string> failures;
  try {
    if (!entries.is_array() || entries.empty()) return failures;
    const std::string t = now_str();
    // The whole call's text is built first and written with one write, so
    // its lines stay together and the lock is held only for the file work.
    std::string text;
    for (const auto& entry : entries) {
      if (!entry.is_object()) continue;
      Json e = entry;
      e.erase("t");
      e.erase("u");
      e.erase("ip");
      e["t"] = t;
      e["u"] = user;
      e["ip"] = ip;
      append_compact(text, e);
      text += EOL;
    }
    if (text.empty()) return failures;

    std::lock_guard<std::recursive_mutex> hold(app.LOCK);
    // One size test per call: all of this call's lines land in one file.
    std::error_code ec;
    std::uintmax_t size = 0;  // of the file the lines go to
    if (fs::is_regular_file(app.AUDIT_FILE, ec)) {
      size = fs::file_size(app.AUDIT_FILE, ec);
      if (ec) size = 0;
      if (size > AUDIT_ROTATE_BYTES) {
        try {
          platform::replace_file(app.AUDIT_FILE, app.AUDIT_OLD_FILE);
          size = 0;
        } catch (const std::exception& ex) {
          // The entries still go to the current file; the next call tries
          // the rotation again.
          failures.push_back(failure_line(ex.what()));
        }
      }
    }
    // A line left half written (a crash during an append) is ended first,
    // so the new entries do not run into it and get lost with it.
    if (size > 0 && !ends_with_line_end(app.AUDIT_FILE, size)) text.insert(0, EOL);
    errno = 0;
    std::ofstream out(app.AUDIT_FILE, std::ios::binary | std::ios::app);
    if (!out) {
      failures.push_back(failure_line("cannot open " + path_text(app.AUDIT_FILE) + ": " + errno_text(errno)));
      return failures;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (out.fail())
      failures.push_back(
          failure_line("cannot write " + path_text(app.AUDIT_FILE) + ": " + errno_text(errno)));
  } catch (const std::exception& ex) {
    try {
      failures.push_back(failure_line(ex.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  return failures;
}

void write_audit(App& app, const Json& entries, const std::string& user, const std::string& ip) {
  for (auto& line : append_audit(app, entries, user, ip)) app.log(std::move(line));
}

Json read_audit(const App& app, long long limit, const std::string& q, const std::string& user,
                std::optional<long long> before) {
  Json result = Json::array();
  const std::string needle = lower(trim(q));
  // The raw "u" of a compact line equals the compact text of `user` exactly
  // when the stored name equals `user`.
  const std::string user_text = user.empty() ? std::string() : to_compact(Json(user));
  CompactLine compact;
  std::string lowered;
  long long next_pos = 0;

  auto matches = [&](std::string_view text) {
    if (needle.empty()) return true;
    lowered.clear();
    append_lower(lowered, text);
    return lowered.find(needle) != std::string::npos;
  };
  // Adds the row; true when the result is full.
  auto add = [&](Json row, long long pos) {
    row.erase("_i");
    row["_i"] = pos;
    result.push_back(std::move(row));
    return static_cast<long long>(result.size()) >= limit;
  };

  for (const fs::path* file : {&app.AUDIT_FILE, &app.AUDIT_OLD_FILE}) {
    BackwardLines lines(*file);
    std::string_view line;
    while (lines.next(line)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      std::string_view raw_user;
      if (compact.check(line, raw_user)) {
        // Fast path: a valid object whose raw text is its compact text.
        const long long pos = next_pos++;
        if (before && pos < *before) continue;
        if (!user.empty() && raw_user != user_text) continue;
        if (!matches(line)) continue;
        auto row = parse_json(line);
        if (!row) continue;  // not reached: the check implies a valid object
        if (add(std::move(*row), pos)) return result;
      } else {
        auto row = parse_json(line);
        if (!row || !row->is_object()) continue;
        const long long pos = next_pos++;
        if (before && pos < *before) continue;
        if (!user.empty()) {
          auto it = row->find("u");
          if (it == row->end() || !it->is_string() || it->get_ref<const std::string&>() != user) continue;
        }
        if (!needle.empty() && !matches(to_compact(*row))) continue;
        if (add(std::move(*row), pos)) return result;
      }
    }
  }
  return result;
}

Reply api_audit(App& app, const Request& req) {
  bool found = false;
  std::string limit_text = query_param(req.target, "limit", &found);
  long long limit = found && !limit_text.empty() ? parse_limit(limit_text) : DEFAULT_LIMIT;
  limit = std::min(limit, MAX_LIMIT);

  std::optional<long long> before;
  std::string before_text = query_param(req.target, "before");
  if (all_ascii_digits(before_text)) {
    long long b = 0;
    auto r = std::from_chars(before_text.data(), before_text.data() + before_text.size(), b);
    before = r.ec == std::errc::result_out_of_range ? LLONG_MAX : b;
  }

  std::string q = percent_decode(query_param(req.target, "q"));
  std::string user = percent_decode(query_param(req.target, "user"));
  return Reply::json(200, read_audit(app, limit, q, user, before));
}

}  // namespace orv
