// What a search can rule out from a line's raw bytes alone.
//
// The search looks for its text in each entry's compact text, lower-cased.
// A line that holds no backslash keeps the text of its strings and literals
// as they stand in that compact text: only the layout between them and the
// numbers may come out otherwise (spacing, "1E2" as 100.0). So a part of the search text made of characters
// that occur in the compact text only inside strings and literals, and that
// lower() makes from nothing but themselves (or, for 'a'-'z', their
// capitals), must stand in the raw line itself, letters in either case. A
// line without it and without a backslash cannot match, whether it is an
// entry at all or not; every other line is looked at in full.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

class NeedleAnchor {
 public:
  // How often each byte value occurs in a sample of the text searched.
  using ByteCounts = std::array<std::uint32_t, 256>;

  // `needle`: the lower-cased search text. Of the parts that qualify, the
  // one whose rarest byte is rarest in `sample` (in both cases for a letter)
  // is taken, the longest of those; without a sample, by a rough guess of
  // how common each byte is in audit lines.
  explicit NeedleAnchor(std::string_view needle, const ByteCounts* sample = nullptr);

  // Whether the needle has such a part; without one every line may match.
  bool usable() const { return !run_.empty(); }
  // The part that lines are searched for (its letters in lower case).
  const std::string& run() const { return run_; }
  // How often its rarest byte occurs in the sample (or the guess).
  std::uint64_t key_count() const { return key_count_; }

  // False only when `line` cannot match: it holds no backslash and not the
  // part. Always true when not usable().
  bool may_match(std::string_view line) const;
  // The bytes of which a line must hold one for may_match to be true: the
  // backslash and the rarest byte of the part (in both cases for a letter).
  std::string marks() const;

 private:
  bool run_at(const char* p) const;

  std::string run_;
  size_t key_ = 0;  // the byte of run_ looked for first: the rarest there
  std::uint64_t key_count_ = 0;
  bool key_folds_ = false;
};

}  // namespace orv
