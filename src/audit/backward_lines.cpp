#include "audit/backward_lines.h"

#include "base/platform.h"

// Sixteen bytes are looked at once with SSE2 where every x86-64 compiler
// offers it, and one by one elsewhere.
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define ORV_LINES_SSE2 1
#include <emmintrin.h>
#else
#define ORV_LINES_SSE2 0
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

namespace orv {

namespace fs = std::filesystem;

namespace {

// The position of the last LF in p[0, n), or n when there is none.
size_t last_line_end(const char* p, size_t n) {
  size_t i = n;
#if ORV_LINES_SSE2
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i >= 16; i -= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16));
    if (const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, nl))))
      return i - 16 + static_cast<size_t>(31 - std::countl_zero(hits));
  }
#endif
  for (; i > 0; --i)
    if (p[i - 1] == '\n') return i - 1;
  return n;
}

}  // namespace

BackwardLines::BackwardLines(const fs::path& p) : path_(p) {
  if (!in_.open(p)) return;
  size_ = unread_ = asked_ = in_.size();
  done_ = false;
}

void BackwardLines::mark(std::string_view bytes) { marking_ = bytes.substr(0, 3); }

bool BackwardLines::read_before(size_t keep) {
  end_ = keep;
  breaks_.clear();
  // The block is at least as long as the rest, so a very long line costs
  // linear time, not quadratic. One buffer serves the whole file: it grows
  // (without being cleared) only when the two do not fit, and otherwise
  // only the rest, a part of one line, moves.
  const size_t want = static_cast<size_t>(std::min<std::uintmax_t>(std::max(block_, end_), unread_));
  block_ = std::min(2 * block_, LARGEST_BLOCK);
  // At least half a window before this block is asked for ahead.
  const std::uintmax_t start = unread_ - want;
  while (asked_ > 0 && asked_ + ahead_ / 2 > start) {
    const std::uintmax_t from = asked_ - std::min<std::uintmax_t>(asked_, ahead_);
    platform::read_ahead(path_, from, asked_ - from);
    asked_ = from;
    ahead_ = std::min(2 * ahead_, LARGEST_AHEAD);
  }
  if (want + end_ > cap_) {
    // At first as much as the largest block with some rest needs, so the
    // buffer is allocated once for the whole file (each allocation of this
    // size is new pages that fault in one by one).
    const size_t first = static_cast<size_t>(std::min<std::uintmax_t>(size_, LARGEST_BLOCK + READ_BLOCK));
    const size_t cap = std::max({want + end_, 2 * cap_, cap_ ? size_t{0} : first});
    std::unique_ptr<char[]> grown(new char[cap]);
    if (end_) std::memcpy(grown.get() + want, buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  } else if (end_) {
    std::memmove(buf_.get() + want, buf_.get(), end_);
  }
  if (in_.read_at(start, buf_.get(), want) != want) {
    done_ = true;
    return false;
  }
  unread_ = start;
  end_ += want;
  held_ = end_;
  if (marking_.empty()) {
    find_breaks(want);
  } else {
    // The marks of the rest moved with it, behind the new block's.
    std::vector<size_t> rest;
    rest.swap(marks_);
    find_marks(want);
    for (size_t m : rest) marks_.push_back(m + want);
  }
  return true;
}

// Line ends are found forwards (memchr is fast) and handed out backwards.
void BackwardLines::find_breaks(size_t to) {
  const char* const base = buf_.get();
  for (const char *p = base, *stop = base + to;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)))) != nullptr; ++p)
    breaks_.push_back(static_cast<size_t>(p - base));
}

void BackwardLines::find_marks(size_t to) {
  const char* const base = buf_.get();
  // Unused places repeat the first byte.
  const char m0 = marking_[0], m1 = marking_[marking_.size() > 1 ? 1 : 0], m2 = marking_.back();
  size_t i = 0;
#if ORV_LINES_SSE2
  const __m128i k0 = _mm_set1_epi8(m0), k1 = _mm_set1_epi8(m1), k2 = _mm_set1_epi8(m2);
  // 64 bytes a turn, as four masks of 16 in one of 64: the marked bytes are
  // rare, so most turns find nothing.
  for (; i + 64 <= to; i += 64) {
    std::uint64_t marks = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 16 * static_cast<size_t>(k)));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, k0), _mm_cmpeq_epi8(x, k1)), _mm_cmpeq_epi8(x, k2));
      marks |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hit))} << (16 * k);
    }
    for (; marks; marks &= marks - 1) marks_.push_back(i + static_cast<size_t>(std::countr_zero(marks)));
  }
#endif
  for (; i < to; ++i)
    if (base[i] == m0 || base[i] == m1 || base[i] == m2) marks_.push_back(i);
}

bool BackwardLines::next(std::string_view& line) {
  if (!marking_.empty()) return next_marked(line);
  for (;;) {
    if (done_) return false;
    if (!breaks_.empty()) {
      size_t nl = breaks_.back();
      breaks_.pop_back();
      line = std::string_view(buf_.get() + nl + 1, end_ - nl - 1);
      line_at_ = unread_ + nl + 1;
      end_ = nl;
      return true;
    }
    if (unread_ == 0) {
      line = end_ ? std::string_view(buf_.get(), end_) : std::string_view();
      line_at_ = 0;
      done_ = true;
      return true;
    }
    // The rest holds no line end: it is the end of a line that begins before.
    if (!read_before(end_)) return false;
  }
}

bool BackwardLines::next_marked(std::string_view& line) {
  for (;;) {
    if (done_) return false;
    char* const base = buf_.get();
    if (!marks_.empty()) {
      // The line of the last mark: up to the next line end (or to end_,
      // where a line handed out or the file ends), from after the one before.
      const size_t m = marks_.back();
      const void* after = std::memchr(base + m, '\n', end_ - m);
      const size_t stop = after ? static_cast<size_t>(static_cast<const char*>(after) - base) : end_;
      const size_t before = last_line_end(base, m);
      if (before == m && unread_ > 0) {
        // It begins in the part not read yet.
        if (!read_before(stop)) return false;
        continue;
      }
      const size_t start = before == m ? 0 : before + 1;
      line = std::string_view(base + start, stop - start);
      line_at_ = unread_ + start;
      while (!marks_.empty() && marks_.back() >= start) marks_.pop_back();
      end_ = start ? start - 1 : 0;
      return true;
    }
    if (unread_ == 0) {
      done_ = true;
      return false;
    }
    // No marked line left here; only the first line's part may go on
    // before the buffer and be marked there.
    const void* first = end_ ? std::memchr(base, '\n', end_) : nullptr;
    if (!read_before(first ? static_cast<size_t>(static_cast<const char*>(first) - base) : end_)) return false;
  }
}

bool BackwardLines::bytes(std::uint64_t from, std::uint64_t to, std::string& scratch, std::string_view& out) {
  if (from >= unread_ && to <= unread_ + held_) {
    out = std::string_view(buf_.get() + (from - unread_), static_cast<size_t>(to - from));
    return true;
  }
  scratch.resize(static_cast<size_t>(to - from));
  if (in_.read_at(from, scratch.data(), scratch.size()) != scratch.size()) return false;
  out = scratch;
  return true;
}

}  // namespace orv
