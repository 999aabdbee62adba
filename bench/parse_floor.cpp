// The floor of the start-up figure: reading data.json and parsing it with
// the project's own strict parser, nothing else. Exits 0 when the file
// parsed as one JSON value, 1 otherwise.
#include "base/fs.h"
#include "base/json.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s data.json\n", argv[0]);
    return 2;
  }
  std::string bytes;
  if (!orv::read_file(orv::u8path(argv[1]), bytes)) return 1;
  auto parsed = orv::parse_json(bytes);
  // Ends without tearing the parsed value down: the server keeps its store
  // for the whole run, so freeing it is no part of a start.
  std::_Exit(parsed && parsed->is_object() ? 0 : 1);
}
