// The spreadsheet mirror beside the data file.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"

namespace orv {

Reply api_excel(App& app, Request& req);
Reply api_excel_file(App& app);

}  // namespace orv
