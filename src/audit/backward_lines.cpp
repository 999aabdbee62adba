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

BackwardLines::BackwardLines(const fs::path& p) : path_(p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return;
  std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return;
  in_.open(p, std::ios::binary);
  if (!in_) return;
  unread_ = size;
  asked_ = size;
  done_ = false;
}

void BackwardLines::mark(std::string_view bytes) { marking_ = bytes.substr(0, 3); }

void BackwardLines::find_breaks(size_t from, size_t to) {
  const char* const base = buf_.get();
  if (marking_.empty()) {
    // Line ends only: memchr is fast.
    for (const char *p = base + from, *stop = base + to;
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)))) != nullptr; ++p)
      breaks_.push_back(static_cast<size_t>(p - base));
    return;
  }
  // The marked bytes, unused places repeating the first.
  const char m0 = marking_[0], m1 = marking_[marking_.size() > 1 ? 1 : 0], m2 = marking_.back();
  size_t i = from;
#if ORV_LINES_SSE2
  const __m128i nl = _mm_set1_epi8('\n'), k0 = _mm_set1_epi8(m0), k1 = _mm_set1_epi8(m1), k2 = _mm_set1_epi8(m2);
  // The line ends and the marked bytes of 16 bytes at `at`, as bit masks
  // moved to `shift` in a mask of 64.
  auto chunk = [&](size_t at, int shift, std::uint64_t& breaks, std::uint64_t& marks) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, k0), _mm_cmpeq_epi8(x, k1)), _mm_cmpeq_epi8(x, k2));
    breaks |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, nl)))} << shift;
    marks |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hit))} << shift;
  };
  // 64 bytes a turn: lines are a few hundred bytes, so most turns find nothing.
  for (; i + 64 <= to; i += 64) {
    std::uint64_t breaks = 0, marks = 0;
    for (int k = 0; k < 4; ++k) chunk(i + 16 * static_cast<size_t>(k), 16 * k, breaks, marks);
    for (; breaks; breaks &= breaks - 1) breaks_.push_back(i + static_cast<size_t>(std::countr_zero(breaks)));
    for (; marks; marks &= marks - 1) marks_.push_back(i + static_cast<size_t>(std::countr_zero(marks)));
  }
#endif
  for (; i < to; ++i) {
    const char c = base[i];
    if (c == '\n') breaks_.push_back(i);
    if (c == m0 || c == m1 || c == m2) marks_.push_back(i);
  }
}

bool BackwardLines::next(std::string_view& line) {
  for (;;) {
    if (done_) return false;
    if (!breaks_.empty()) {
      size_t nl = breaks_.back();
      breaks_.pop_back();
      line = std::string_view(buf_.get() + nl + 1, end_ - nl - 1);
      line_at_ = unread_ + nl + 1;
      end_ = nl;
      marked_ = false;
      for (; !marks_.empty() && marks_.back() > nl; marks_.pop_back()) marked_ = true;
      return true;
    }
    if (unread_ == 0) {
      line = end_ ? std::string_view(buf_.get(), end_) : std::string_view();
      line_at_ = 0;
      marked_ = !marks_.empty();
      marks_.clear();
      done_ = true;
      return true;
    }
    // The block before goes in front of the rest, which holds no line end.
    // The block is at least as long as that rest, so a very long line
    // costs linear time, not quadratic. One buffer serves the whole file:
    // it grows (without being cleared) only when the two do not fit, and
    // otherwise only the rest, a part of one line, moves.
    size_t want = static_cast<size_t>(std::min<std::uintmax_t>(std::max(block_, end_), unread_));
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
      // buffer is allocated once for the whole file (each allocation of
      // this size is new pages that fault in one by one).
      const size_t first = static_cast<size_t>(std::min<std::uintmax_t>(unread_ + end_, LARGEST_BLOCK + READ_BLOCK));
      const size_t cap = std::max({want + end_, 2 * cap_, cap_ ? 0 : first});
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
    held_ = end_;
    // Line ends are found forwards and handed out backwards. The marks of
    // the rest moved with it, behind the new block's.
    std::vector<size_t> rest_marks;
    rest_marks.swap(marks_);
    find_breaks(0, want);
    for (size_t m : rest_marks) marks_.push_back(m + want);
  }
}

bool BackwardLines::bytes(std::uint64_t from, std::uint64_t to, std::string& scratch, std::string_view& out) {
  if (from >= unread_ && to <= unread_ + held_) {
    out = std::string_view(buf_.get() + (from - unread_), static_cast<size_t>(to - from));
    return true;
  }
  scratch.resize(static_cast<size_t>(to - from));
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(from));
  if (!in_.read(scratch.data(), static_cast<std::streamsize>(scratch.size()))) {
    in_.clear();
    return false;
  }
  out = scratch;
  return true;
}

}  // namespace orv
