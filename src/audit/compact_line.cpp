#include "audit/compact_line.h"

#include "base/text.h"
#include "base/word_bytes.h"

// Sixteen bytes are classified at once with SSE2 where every x86-64
// compiler offers it, and one by one elsewhere.
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define ORV_COMPACT_SSE2 1
#include <emmintrin.h>
#else
#define ORV_COMPACT_SSE2 0
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orv {

namespace {

constexpr size_t FAST_MAX_DEPTH = CompactLine::MAX_DEPTH;
constexpr size_t FAST_MAX_MEMBERS = CompactLine::MAX_MEMBERS;

// The escapes of the compact form use lower-case hexadecimal digits only.
int lower_hex(char c) { return c >= 'A' && c <= 'F' ? -1 : hex_value(c); }

}  // namespace

class CompactLine::Impl {
 public:
  Impl(const CasedBlocks& cased, bool lower)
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
#if ORV_COMPACT_SSE2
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

#if ORV_COMPACT_SSE2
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

CompactLine::CompactLine(const CasedBlocks& cased, bool lower) : impl_(std::make_unique<Impl>(cased, lower)) {}
CompactLine::~CompactLine() = default;
bool CompactLine::check(std::string_view s, std::string_view& u) { return impl_->check(s, u); }
bool CompactLine::caseless() const { return impl_->caseless(); }
std::string_view CompactLine::lowered() const { return impl_->lowered(); }

}  // namespace orv
