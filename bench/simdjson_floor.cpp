// A floor of the start-up figure: reading data.json and parsing it with
// simdjson's DOM parser, nothing else. Exits 0 when the file parsed as one
// JSON object, 1 otherwise. Built only where libsimdjson-dev is installed.
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s data.json\n", argv[0]);
    return 2;
  }
  simdjson::padded_string bytes;
  if (simdjson::padded_string::load(argv[1]).get(bytes)) return 1;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(bytes).get(doc)) return 1;
  // Ends without tearing the parsed document down, as parse_floor does.
  std::_Exit(doc.is_object() ? 0 : 1);
}
