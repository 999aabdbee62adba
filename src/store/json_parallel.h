// The two written forms of a large value, made on several threads.
//
// The value is cut into runs of array elements (the collections of the
// client data), each run is written on its own by the writers of json.h, and
// the runs are joined with exactly the separators and indents those writers
// put between them: the bytes are always those of append_compact and
// append_file_form. Values too small to be worth cutting are written on the
// calling thread alone.
//
// Both functions only read `value`; the caller keeps it unchanged until they
// return. They take no lock.
#pragma once

#include "store/json.h"

#include <string>
#include <string_view>

namespace orv {

// Appends the compact form of `value` to `out`, on up to `threads` threads
// (the calling one included).
void append_compact_parallel(std::string& out, const Json& value, unsigned threads);

// Appends the file form of `value` with line end `eol` to `out`, on up to
// `threads` threads (the calling one included).
void append_file_form_parallel(std::string& out, const Json& value, std::string_view eol, unsigned threads);

}  // namespace orv
