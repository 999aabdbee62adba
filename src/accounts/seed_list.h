// The seed list: the initial passwords of the first accounts, a file in the
// program folder with one "username password" line per account. When it is
// missing at the first start, random passwords of the documented form
// (a capitalised word, "@" and four digits) are drawn and the file is
// written so the operator can read them there. Nothing is ever printed.
#pragma once

#include "base/fs.h"

#include <map>
#include <string>
#include <vector>

namespace orv {

// Passwords for `users`, from the file; missing ones are drawn and the file
// is rewritten with all of them. Throws when the file cannot be written.
std::map<std::string, std::string> load_or_create_seed_list(const fs::path& file,
                                                            const std::vector<std::string>& users);

// A password of the documented form, 9 or 10 characters long.
std::string random_seed_password();

}  // namespace orv
