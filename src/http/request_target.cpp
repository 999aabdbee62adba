/*
 * Narrows one view of the target, first past scheme and host, then up to the query or fragment.
 */
#include "http/request_target.h"

namespace orv {

std::string_view target_path(std::string_view target) {
  if (target.size() > 0 && target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find('/', scheme + 3);
      size_t q = target.find('?', scheme + 3);
      if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) return "/";
      target = target.substr(slash);
    }
  }
  size_t end = target.find_first_of("?#");
  return target.substr(0, end);
}

}  // namespace orv
