// The libFuzzer driver of one entry: built once per entry with FUZZ_ENTRY
// (the function) and FUZZ_HEADER (its header). A broken guarantee, or any
// exception that escapes the entry, aborts, so libFuzzer keeps the input.
#include FUZZ_HEADER

#include "boost_assert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    orv::fuzz::FUZZ_ENTRY(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const orv::fuzz::Violation& v) {
    std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", v.what());
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nUNCAUGHT EXCEPTION: %s\n", e.what());
    std::abort();
  }
  return 0;
}
