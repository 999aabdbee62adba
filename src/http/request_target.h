// The parts of a request target that the HTTP frame reads itself.
// Kept apart from the frame so the parsing can be tested and fuzzed without
// a socket.
#pragma once

#include <string_view>

namespace orv {

// Path component of a request target: the query and fragment are dropped and
// an absolute-form target ("http://host/p?q") yields its path ("/p"), or "/"
// when it names no path. The result is a view into `target`.
std::string_view target_path(std::string_view target);

}  // namespace orv
