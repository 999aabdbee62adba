// Lays a large institute into a program folder for the reliability drivers:
// data.json in the file form (through the project's own writer), a few media
// files and a small audit log. Deterministic: the benchmarks' generator with a
// size picked by the scale argument.
//
//   orvanta_reliability_gen DIR [SCALE]
//
// SCALE is in thousands of students (default 3: about 9 MB of data.json).
#include "institute.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [SCALE]\n", argv[0]);
    return 2;
  }
  double scale = argc > 2 ? std::atof(argv[2]) : 3.0;
  if (scale <= 0) scale = 3.0;
  orvbench::InstituteSize size;
  size.students = static_cast<int>(1000 * scale);
  size.followups = static_cast<int>(10000 * scale);
  size.payments = static_cast<int>(2000 * scale);
  size.media_files = 10;
  size.media_bytes = 16 * 1024;
  size.audit_current_bytes = 512 * 1024;
  size.audit_old_bytes = 0;
  try {
    orvbench::write_institute(argv[1], size);
    std::printf("%llu\n", static_cast<unsigned long long>(std::filesystem::file_size(std::filesystem::path(argv[1]) / "data.json")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
