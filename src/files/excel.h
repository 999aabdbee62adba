// The spreadsheet mirror beside the data file.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv {

Reply api_excel(App& app, Request& req, const Caller& caller);
Reply api_excel_file(App& app, Request& req, const Caller& caller);

// The "X-Data-Version" header as a whole number: optional sign, decimal
// digits, surrounding white space ignored; any other text (or none) is 0.
// Nothing when the number does not fit 64 bits (it can never be current).
std::optional<std::int64_t> parse_data_version(std::string_view text);

}  // namespace orv
