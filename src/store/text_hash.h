// A fast 64-bit hash of bytes (the XXH64 function, seed 0): what a block of
// data.json is checked against when it is copied back from the file. It
// catches damage of any kind and size with near certainty (a changed text
// keeps its hash with a chance of 2^-64) at several GB/s, so checking every
// copied byte costs a save little next to writing them.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv {

std::uint64_t text_hash(std::string_view bytes);

}  // namespace orv
