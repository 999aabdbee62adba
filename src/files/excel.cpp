#include "files/excel.h"

namespace orv {

Reply api_excel(App&, Request&) { return Reply::error(404, "not found"); }
Reply api_excel_file(App&) { return Reply::error(404, "not found"); }

}  // namespace orv
