#include "files/brand.h"

namespace orv {

Json get_brand(App&) { return Json::object(); }
Reply api_brand(App&) { return Reply::error(404, "not found"); }
Reply api_brand_save(App&, Request&) { return Reply::error(404, "not found"); }
Reply api_logo(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }

}  // namespace orv
