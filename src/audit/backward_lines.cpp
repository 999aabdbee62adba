#include "audit/backward_lines.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace orv {

namespace fs = std::filesystem;

BackwardLines::BackwardLines(const fs::path& p) {
  if (!in_.open(p)) return;
  unread_ = in_.size();
  done_ = false;
}

bool BackwardLines::next(std::string_view& line) {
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
    if (in_.read_at(unread_ - want, buf_.get(), want) != want) {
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

}  // namespace orv
