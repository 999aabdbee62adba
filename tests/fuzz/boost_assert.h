// Boost's assertion handler for the fuzz builds (BOOST_ENABLE_ASSERT_HANDLER):
// a failed assertion aborts, so the fuzzer keeps the input, except one known
// assertion of Beast 1.81 that is stricter than its code. parse_chunk_header
// asserts that at least 5 bytes are buffered when it resumes after the last
// chunk's size line, but a client that sends that line and then fewer bytes
// of the trailer reaches it with 3 or 4; the code after it needs only 3
// (the last-chunk line), which holds there. Builds with NDEBUG, the server's,
// never check it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

inline void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                                 long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp")) return;
  std::fprintf(stderr, "\nBOOST ASSERTION FAILED: %s (%s) in %s at %s:%ld\n", expr, msg ? msg : "", function, file,
               line);
  std::abort();
}

inline void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
