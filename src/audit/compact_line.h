// Recognising audit lines that are JSON objects in the compact form, so a
// search can look at their raw text without parsing them.
#pragma once

#include "audit/fast_lower.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace orv {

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
  // Lines nested deeper or with larger objects than this are not
  // recognised; the full parser handles them.
  static constexpr size_t MAX_DEPTH = 32;
  static constexpr size_t MAX_MEMBERS = 64;

  // With `lower`, each line that passes is also written with 'A'-'Z' lowered.
  CompactLine(const CasedBlocks& cased, bool lower);
  ~CompactLine();
  CompactLine(const CompactLine&) = delete;
  CompactLine& operator=(const CompactLine&) = delete;

  // True for such a line; `u` then holds the raw text of the top-level "u"
  // value (quotes and escapes included), or is empty when there is none.
  bool check(std::string_view s, std::string_view& u);

  // After a check that passed: whether every character of the line outside
  // ASCII lowers to itself, so that lowering the line changes only 'A'-'Z'.
  bool caseless() const;

  // After a check that passed, when made to lower: the line with 'A'-'Z'
  // lowered (lower() of the line when caseless()). Valid until the next check.
  std::string_view lowered() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv
