#include "audit/audit.h"

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <utf8proc.h>

// Sixteen bytes are classified at once with SSE2 where every x86-64
// compiler offers it, and one by one elsewhere.
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define ORV_AUDIT_SSE2 1
#include <emmintrin.h>
#else
#define ORV_AUDIT_SSE2 0
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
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
        line = std::string_view(buf_.get() + nl + 1, end_ - nl - 1);
        end_ = nl;
        return true;
      }
      if (unread_ == 0) {
        line = end_ ? std::string_view(buf_.get(), end_) : std::string_view();
        done_ = true;
        return true;
      }
      // The block before goes in front of the rest, which holds no line end.
      // The block is at least as long as that rest, so a very long line
      // costs linear time, not quadratic. One buffer serves the whole file:
      // it grows (without being cleared) only when the two do not fit, and
      // otherwise only the rest, a part of one line, moves.
      size_t want = static_cast<size_t>(std::min<std::uintmax_t>(std::max(READ_BLOCK, end_), unread_));
      if (want + end_ > cap_) {
        const size_t cap = std::max(want + end_, 2 * cap_);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (end_) std::memcpy(grown.get() + want, buf_.get(), end_);
        buf_ = std::move(grown);
        cap_ = cap;
      } else if (end_) {
        std::memmove(buf_.get() + want, buf_.get(), end_);
      }
      in_.seekg(static_cast<std::streamoff>(unread_ - want));
      if (!in_.read(buf_.get(), static_cast<std::streamsize>(want))) {
        done_ = true;  // a read failure ends this file
        return false;
      }
      unread_ -= want;
      end_ += want;
      // Line ends are found forwards (memchr is fast) and handed out backwards.
      for (const char *p = buf_.get(), *stop = buf_.get() + want;
           (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)))) != nullptr;
           ++p)
        breaks_.push_back(static_cast<size_t>(p - buf_.get()));
    }
  }

 private:
  std::ifstream in_;
  std::uintmax_t unread_ = 0;     // bytes of the file before buf_ not read yet
  std::unique_ptr<char[]> buf_;  // buf_[0, end_) is read but not handed out
  size_t cap_ = 0;               // bytes allocated at buf_
  size_t end_ = 0;
  std::vector<size_t> breaks_;  // positions of the LFs in buf_[0, end_)
  bool done_ = true;
};

unsigned char byte_at(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Eight bytes at a time (for the lowering of lines that need more than the
// byte pass gives). The masks mark bytes by their top bit and are exact for
// every byte: the sums never carry from one byte into the next.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr bool LITTLE_ENDIAN_WORDS = std::endian::native == std::endian::little;

std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

void store8(char* p, std::uint64_t x) { std::memcpy(p, &x, 8); }

// The index in memory order of the first marked byte of a mask that is not 0.
size_t first_marked(std::uint64_t mask) {
  if constexpr (LITTLE_ENDIAN_WORDS)
    return static_cast<size_t>(std::countr_zero(mask)) / 8;
  else
    return static_cast<size_t>(std::countl_zero(mask)) / 8;
}

// The eight bytes with 'A' to 'Z' lowered and every other byte kept (also the
// bytes of 0x80 and above, so this is right at any offset in UTF-8 text or
// not: an ASCII byte is always a character of its own).
std::uint64_t lower_ascii8(std::uint64_t x) {
  const std::uint64_t a = x & LOW7;
  const std::uint64_t upper = ((a + ONES * (0x80 - 'A')) ^ (a + ONES * (0x80 - 'Z' - 1))) & ~x & HIGH;
  return x | (upper >> 2);
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3, SMALL_SIGMA = 0x03C3, FINAL_SIGMA = 0x03C2, CAPITAL_I_DOT = 0x0130;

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

// The blocks of 64 code points in which lower() changes some code point,
// looked up by the first two bytes of a sequence: two[lead & 0x1F] for
// two-byte leads, three[(lead & 0x0F) << 6 | (second & 0x3F)] for
// three-byte leads; after_e0 when some block of U+0800 to U+0FFF (lead E0:
// Devanagari and the other Indic scripts among them) has one. Built from the
// same mapping as lower(), so a sequence outside these blocks can be copied
// without decoding it. Three-byte forms that are not UTF-8 (overlong after
// E0, surrogates after ED) are marked unchanged: lower() keeps bytes that
// are not UTF-8 as they are.
struct CasedBlocks {
  bool two[32];
  bool three[1024];
  bool after_e0;
};

const CasedBlocks& cased_blocks() {
  static const CasedBlocks blocks = [] {
    CasedBlocks b{};
    auto changes = [](char32_t first) {
      for (char32_t c = first; c < first + 64; ++c)
        if (lower_cp(c) != c) return true;
      return false;
    };
    for (char32_t k = 2; k < 32; ++k) b.two[k] = changes(k << 6);
    for (char32_t k = 0; k < 1024; ++k) {
      const char32_t first = k << 6;
      b.three[k] = first >= 0x800 && (first < 0xD800 || first >= 0xE000) && changes(first);
      if (k < 64) b.after_e0 |= b.three[k];
    }
    return b;
  }();
  return blocks;
}

size_t cased_index3(unsigned char lead, unsigned char second) {
  return (static_cast<size_t>(lead & 0x0F) << 6) | (second & 0x3F);
}

int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Recognises a line that is a JSON object written exactly in the compact
// form. Parsing such a line and writing it again gives the same bytes, so its
// raw text is the text the search looks at, and it needs no parse until it
// goes into the result. Anything else (other spacing, other escapes, numbers
// with a fraction, long integers, repeated member names, deep nesting) is
// left to the full parser, which decides by the stored value.
//
// The bytes are checked first, in one pass over the whole line that also
// marks the quotes and, when asked, writes the line with its ASCII letters
// lowered; the structure is checked after, from quote to quote.
class CompactLine {
 public:
  CompactLine(const CasedBlocks& cased, bool lower)
      : cased_blocks_(cased), lower_(lower), keys_(new std::string_view[FAST_MAX_DEPTH * FAST_MAX_MEMBERS]) {}

  // True for such a line; `u` then holds the raw text of the top-level "u"
  // value (quotes and escapes included), or is empty when there is none.
  bool check(std::string_view s, std::string_view& u) {
    u = {};
    const size_t n = s.size();
    const char* p = s.data();
    if (n == 0 || p[0] != '{') return false;
    if (!(lower_ ? scan_bytes<true>(s) : scan_bytes<false>(s))) return false;
    // Without a backslash in the line every string ends at the next quote.
    const bool by_quotes = !escapes_;
    size_t i = 0;
    // Moves i past the string at i (p[i] == '"'); false when it is not one.
    auto skip_string = [&] {
      if (!by_quotes) return scan_escaped_string(s, i);
      i = next_quote(i + 1, n);
      if (i >= n) return false;
      ++i;
      return true;
    };
    // The open containers: the innermost in locals, those around it in
    // frames_; the names of the open objects in keys_, innermost last.
    size_t depth = 0;
    bool object = false;
    size_t keys_begin = 0;
    std::uint64_t seen = 0;  // one bit per name seen, so most names need no comparison
    Frame* const outer = frames_;
    std::string_view* const keys = keys_.get();
    size_t key_count = 0;
    size_t u_start = std::string_view::npos;  // set while the top-level "u" value is scanned
    enum { VALUE, NAME, AFTER } next = VALUE;
    for (;;) {
      if (next == NAME) {
        // A member: its name, ": " and its value; a string value is taken
        // here, with the ", " that may follow it.
        if (i >= n || p[i] != '"') return false;
        const size_t start = i;
        if (!skip_string()) return false;
        // Compact strings are one-to-one with their values, so equal raw
        // names are equal names.
        const std::string_view key(p + start, i - start);
        if (key_count - keys_begin >= FAST_MAX_MEMBERS) return false;
        const unsigned first = byte_at(p, start + 1), last = byte_at(p, i - 2);
        const std::uint64_t bit = std::uint64_t{1} << ((first * 31 + last * 7 + key.size()) & 63);
        if (seen & bit) {
          for (size_t m = keys_begin; m < key_count; ++m)
            if (keys[m] == key) return false;
        }
        seen |= bit;
        keys[key_count++] = key;
        if (i + 1 >= n || p[i] != ':' || p[i + 1] != ' ') return false;
        i += 2;
        const bool is_u = depth == 1 && key.size() == 3 && first == 'u';
        if (i >= n || p[i] != '"') {
          if (is_u) u_start = i;
          next = VALUE;
          continue;
        }
        const size_t value = i;
        if (!skip_string()) return false;
        if (is_u) u = s.substr(value, i - value);
        if (i + 1 < n && p[i] == ',' && p[i + 1] == ' ') {
          i += 2;
          continue;
        }
        next = AFTER;
        continue;
      }
      if (next == VALUE) {
        if (i >= n) return false;
        const char c = p[i];
        if (c == '"') {
          if (!skip_string()) return false;
        } else if (c == '{' || c == '[') {
          const bool obj = c == '{';
          ++i;
          if (i < n && p[i] == (obj ? '}' : ']')) {
            ++i;
          } else {
            if (depth >= FAST_MAX_DEPTH) return false;
            if (depth) outer[depth - 1] = {object, keys_begin, seen};
            ++depth;
            object = obj;
            keys_begin = key_count;
            seen = 0;
            next = obj ? NAME : VALUE;
            continue;
          }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          // An integer as the compact writer prints it, short enough to
          // fit 64 bits either way (longer ones go to the full parser).
          if (c == '-') ++i;
          if (i >= n || p[i] < '0' || p[i] > '9') return false;
          if (p[i] == '0') {
            if (c == '-') return false;  // "-0" reads back as 0
            ++i;
          } else {
            const size_t digits = i;
            while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
            if (i - digits > 18) return false;
          }
        } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
          i += 4;
        } else if (s.compare(i, 5, "false") == 0) {
          i += 5;
        } else {
          return false;
        }
      }
      // After a value: close what ends here, then the next member or element.
      if (depth == 0) return i == n;
      if (depth == 1 && u_start != std::string_view::npos) {
        u = s.substr(u_start, i - u_start);
        u_start = std::string_view::npos;
      }
      if (i < n && p[i] == (object ? '}' : ']')) {
        ++i;
        key_count = keys_begin;
        if (--depth) {
          const Frame& f = outer[depth - 1];
          object = f.object;
          keys_begin = f.keys_begin;
          seen = f.seen;
        }
        next = AFTER;
      } else if (i + 1 < n && p[i] == ',' && p[i + 1] == ' ') {
        i += 2;
        next = object ? NAME : VALUE;
      } else {
        return false;
      }
    }
  }

  // After a check that passed: whether every character of the line outside
  // ASCII lowers to itself, so that lowering the line changes only 'A'-'Z'.
  bool caseless() const { return !cased_; }

  // After a check that passed, when made to lower: the line with 'A'-'Z'
  // lowered (lower() of the line when caseless()). Valid until the next check.
  std::string_view lowered() const { return {lowered_.get(), lowered_size_}; }

 private:
  // The byte pass: false on a control character (below 0x20) or on a
  // sequence that is not UTF-8 by decode_utf8's rules. Otherwise it has
  // marked the '"' bytes in quote_bits_ (bit k of byte j for the byte
  // 8j + k), and noted whether a '\\' occurs and whether some character
  // outside ASCII may change under lower(); with Lower it has written the
  // line with 'A'-'Z' lowered.
  template <bool Lower>
  bool scan_bytes(std::string_view s) {
    const size_t n = s.size();
    // Room for the marks of every chunk of 16 bytes and eight zero bytes
    // after them, which next_quote reads as a whole word.
    if (quote_bits_.size() < n / 8 + 16) quote_bits_.resize(n / 8 + 16);
    if (Lower && lowered_cap_ < n + 16) {
      lowered_cap_ = std::max(n + 16, 2 * lowered_cap_);
      lowered_.reset(new char[lowered_cap_]);
    }
    bool backslash = false, cased = false;
#if ORV_AUDIT_SSE2
    const bool ok = n >= 32 ? scan_chunks<Lower>(s, backslash, cased) : scan_each<Lower>(s, backslash, cased);
#else
    const bool ok = scan_each<Lower>(s, backslash, cased);
#endif
    if (!ok) return false;
    escapes_ = backslash;
    cased_ = cased;
    lowered_size_ = Lower ? n : 0;
    return true;
  }

  // The byte pass one byte at a time (short lines, and where SSE2 is not
  // offered).
  template <bool Lower>
  bool scan_each(std::string_view s, bool& backslash, bool& cased) {
    const size_t n = s.size();
    const char* p = s.data();
    unsigned char* const bits = quote_bits_.data();
    char* const low = lowered_.get();
    const CasedBlocks& blocks = cased_blocks_;
    std::memset(bits, 0, n / 8 + 16);
    for (size_t i = 0; i < n;) {
      const unsigned char b = byte_at(p, i);
      if (b < 0x80) {
        if (b < 0x20) return false;
        if (b == '"') bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        backslash |= b == '\\';
        if constexpr (Lower) low[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        ++i;
        continue;
      }
      char32_t cp;
      const size_t len = decode_utf8(s, i, cp);
      if (!len) return false;
      if (len == 2)
        cased |= blocks.two[b & 0x1F];
      else if (len == 3)
        cased |= blocks.three[cased_index3(b, byte_at(p, i + 1))];
      else
        cased = true;
      if constexpr (Lower) std::memcpy(low + i, p + i, len);
      i += len;
    }
    return true;
  }

#if ORV_AUDIT_SSE2
  // The byte pass sixteen bytes at a time, for lines of 32 bytes or more,
  // without a branch per character. UTF-8 is checked as a whole: a byte must
  // be a continuation byte exactly when one of the three before it is a
  // lead byte asking for it, and E0 must not start an overlong form. Lead
  // bytes other than E0 (rare here) are looked at one by one: C0 and C1
  // never occur, and a line with a byte of ED or above (surrogates,
  // four-byte forms, bytes never in UTF-8) is checked again one sequence at
  // a time. Every chunk lies inside the line: the first takes no bytes
  // before it, and the last is the line's last 16 bytes, which may overlap
  // the chunk before (the checks give the same for a byte seen twice).
  template <bool Lower>
  bool scan_chunks(std::string_view s, bool& backslash, bool& cased) {
    const size_t n = s.size();
    const char* p = s.data();
    unsigned char* const bits = quote_bits_.data();
    char* const low = lowered_.get();
    const CasedBlocks& blocks = cased_blocks_;
    auto set = [](int v) { return _mm_set1_epi8(static_cast<char>(v)); };
    auto at_most = [&](__m128i v, int t) { return _mm_cmpeq_epi8(_mm_min_epu8(v, set(t)), v); };
    auto at_least = [&](__m128i v, int t) { return _mm_cmpeq_epi8(_mm_max_epu8(v, set(t)), v); };
    auto marks = [](__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); };
    auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i zero = _mm_setzero_si128();
    // The lead bytes that need a look of their own: all but E0 when no
    // block after E0 has case (a zero byte is never a lead byte).
    const __m128i unlooked = blocks.after_e0 ? zero : set(0xE0);
    std::uint32_t invalid = 0, backslashes = 0;
    bool rare = false;
    size_t i = 0;  // the chunk whose marks come next
    do {
      // The chunk read: the last one is the line's last 16 bytes.
      const size_t at = i + 16 <= n ? i : n - 16;
      const __m128i x = load(p + at);
      __m128i back1, back2, back3;  // the chunk moved on by one, two, three bytes
      if (at == 0) {
        back1 = _mm_slli_si128(x, 1);
        back2 = _mm_slli_si128(x, 2);
        back3 = _mm_slli_si128(x, 3);
      } else {
        back1 = load(p + at - 1);
        back2 = load(p + at - 2);
        back3 = load(p + at - 3);
      }
      // Asked for: one after C0-FF, two after E0-FF, three after F0-FF.
      const __m128i asked = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(back1, set(0xBF)), _mm_subs_epu8(back2, set(0xDF))),
                                         _mm_subs_epu8(back3, set(0xEF)));
      const __m128i is_cont = _mm_cmpeq_epi8(_mm_and_si128(x, set(0xC0)), set(0x80));
      __m128i bad = _mm_cmpeq_epi8(is_cont, _mm_cmpeq_epi8(asked, zero));
      bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(back1, set(0xE0)), at_most(x, 0x9F)));
      bad = _mm_or_si128(bad, at_most(x, 0x1F));  // control characters
      invalid |= marks(bad);
      for (std::uint32_t other = marks(_mm_andnot_si128(_mm_cmpeq_epi8(x, unlooked), at_least(x, 0xC0))); other;
           other &= other - 1) {
        const size_t j = at + static_cast<size_t>(std::countr_zero(other));
        const unsigned char b = byte_at(p, j);
        rare |= b < 0xC2 || b >= 0xED;
        if (cased) continue;
        if (b < 0xE0)
          cased = blocks.two[b & 0x1F];
        else if (b < 0xF0)
          cased = j + 1 < n && blocks.three[cased_index3(b, byte_at(p, j + 1))];
        else
          cased = true;  // four-byte forms (or bytes that make the line fail)
      }
      backslashes |= marks(_mm_cmpeq_epi8(x, set('\\')));
      if constexpr (Lower) {
        // 'A'-'Z' move to -128..-103 as signed bytes, and nothing else does.
        const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(x, set(0x80 - 'A')), set(-128 + 26));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low + at), _mm_add_epi8(x, _mm_and_si128(upper, set(0x20))));
      }
      // The marks of bytes i on (a byte seen twice at the end is dropped).
      const std::uint32_t quotes = marks(_mm_cmpeq_epi8(x, set('"'))) >> (i - at);
      bits[i / 8] = static_cast<unsigned char>(quotes);
      bits[i / 8 + 1] = static_cast<unsigned char>(quotes >> 8);
      i += 16;
    } while (i < n);
    std::memset(bits + i / 8, 0, 8);
    backslash = backslashes != 0;
    if (invalid) return false;
    // A sequence cut off by the end of the line.
    if (byte_at(p, n - 1) >= 0xC0 || byte_at(p, n - 2) >= 0xE0 || byte_at(p, n - 3) >= 0xF0) return false;
    if (rare) {
      // C0, C1 or a lead byte of ED and above: every sequence is decoded.
      for (size_t k = 0; k < n;) {
        char32_t cp;
        const size_t len = byte_at(p, k) < 0x80 ? 1 : decode_utf8(s, k, cp);
        if (!len) return false;
        k += len;
      }
    }
    return true;
  }
#endif

  // The marks from `from` on: bit j for the byte from + j, for j below 57
  // at least (from must be below the line's length).
  std::uint64_t quote_window(size_t from) const {
    const unsigned char* at = quote_bits_.data() + from / 8;
    std::uint64_t word;
    if constexpr (LITTLE_ENDIAN_WORDS) {
      std::memcpy(&word, at, 8);
    } else {
      word = 0;
      for (int k = 7; k >= 0; --k) word = (word << 8) | at[k];
    }
    return word >> (from % 8);
  }

  // The position of the first quote at or after `from`, or n when there is
  // none before the end.
  size_t next_quote(size_t from, size_t n) const {
    while (from < n) {
      if (const std::uint64_t word = quote_window(from))
        return std::min(n, from + static_cast<size_t>(std::countr_zero(word)));
      from += 57;
    }
    return n;
  }

  // A string at s[pos] == '"' in a line that holds a backslash: exactly the
  // escapes the compact writer uses; on success pos moves past its closing
  // quote. The byte pass has checked everything else.
  static bool scan_escaped_string(std::string_view s, size_t& pos) {
    const size_t n = s.size();
    const char* p = s.data();
    size_t i = pos + 1;
    for (;;) {
      while (i < n && p[i] != '"' && p[i] != '\\') ++i;
      if (i + 1 >= n) return false;  // no closing quote, or nothing after it
      if (p[i] == '"') {
        pos = i + 1;
        return true;
      }
      const char e = p[i + 1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
        i += 2;
        continue;
      }
      // \u with lower-case digits, for the control characters without a
      // short escape and for lone surrogates only. A high surrogate followed
      // by the escape of a low one would read back as one character.
      if (e != 'u' || i + 5 >= n) return false;
      int v = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = lower_hex(p[k]);
        if (d < 0) return false;
        v = v * 16 + d;
      }
      if (v >= 0xD800 && v <= 0xDFFF) {
        if (v <= 0xDBFF && i + 7 < n && p[i + 6] == '\\' && p[i + 7] == 'u') return false;
      } else if (v >= 0x20 || v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D) {
        return false;
      }
      i += 6;
    }
  }

  struct Frame {
    bool object;
    size_t keys_begin;
    std::uint64_t seen;
  };
  const CasedBlocks& cased_blocks_;
  const bool lower_;
  std::vector<unsigned char> quote_bits_;  // the quotes of the last line, one bit per byte
  bool escapes_ = false;                   // the last line holds a backslash
  bool cased_ = false;                     // the last line holds a character outside ASCII that may change
  std::unique_ptr<char[]> lowered_;
  size_t lowered_cap_ = 0, lowered_size_ = 0;
  Frame frames_[FAST_MAX_DEPTH];
  std::unique_ptr<std::string_view[]> keys_;
};

// Appends lower(s) to out: the same bytes as lower(), without its per-call
// allocation. The text is copied and its ASCII letters lowered eight bytes at
// a time; then the characters outside ASCII are mapped in place: sequences
// in blocks without case are passed over undecoded, a capital sigma takes
// the form its context asks for, and from the first character whose lower
// case has another length on (U+0130 among them: it becomes two code
// points), the rest is appended anew by lower_into.
void append_lower(std::string& out, std::string_view s, const CasedBlocks& cased) {
  const size_t base = out.size(), n = s.size();
  out.append(s);
  char* d = out.data() + base;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store8(d + i, lower_ascii8(load8(d + i)));
  for (; i < n; ++i)
    if (d[i] >= 'A' && d[i] <= 'Z') d[i] = static_cast<char>(d[i] + 32);

  const char* p = s.data();
  for (i = 0; i < n;) {
    const unsigned char c = byte_at(p, i);
    if (c < 0x80) {
      if (i + 8 <= n) {
        const std::uint64_t high = load8(p + i) & HIGH;
        i += high ? first_marked(high) : 8;
      } else {
        ++i;
      }
      continue;
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < n && continuation(byte_at(p, i + 1)) && continuation(byte_at(p, i + 2)) &&
        !cased.three[cased_index3(c, byte_at(p, i + 1))]) {
      i += 3;
      continue;
    }
    char32_t cp;
    const size_t len = decode_utf8(s, i, cp);
    if (!len) {
      ++i;  // kept as it is
      continue;
    }
    const char32_t low = cp == CAPITAL_SIGMA ? (final_sigma(s, i) ? FINAL_SIGMA : SMALL_SIGMA) : lower_cp(cp);
    if (low != cp) {
      std::string form;  // at most 4 bytes: no allocation
      encode_utf8(form, low);
      if (form.size() != len || cp == CAPITAL_I_DOT) {
        out.resize(base + i);
        lower_into(out, s, i);
        return;
      }
      std::memcpy(d + i, form.data(), len);
    }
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
  const CasedBlocks& cased = cased_blocks();
  // With a needle every compact line is lowered during its check.
  CompactLine compact(cased, !needle.empty());
  std::string lowered;
  long long next_pos = 0;

  auto holds_needle = [&](std::string_view lowered_text) {
    return lowered_text.find(needle) != std::string_view::npos;
  };
  auto lowered_holds_needle = [&](std::string_view text) {
    lowered.clear();
    append_lower(lowered, text, cased);
    return holds_needle(lowered);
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
        if (!needle.empty() &&
            !(compact.caseless() ? holds_needle(compact.lowered()) : lowered_holds_needle(line)))
          continue;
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
        if (!needle.empty() && !lowered_holds_needle(to_compact(*row))) continue;
        if (add(std::move(*row), pos)) return result;
      }
    }
  }
  return result;
}

Reply api_audit(App& app, Request& req, const Caller& /*caller*/) {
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
