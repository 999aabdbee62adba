// The seed list: the initial passwords of the first accounts, a file in the
// program folder with one "username password" line per account. A list the
// operator writes is taken as it stands, also as Notepad saves it (a leading
// UTF-8 byte-order mark, CR LF line ends). Accounts it does not give a
// password are drawn one (random_seed_password) and the file is written with
// all of them, readable by its owner only, so the operator can read them
// there. Nothing is ever printed.
#pragma once

#include "base/fs.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Passwords for `users`, from the file; missing ones are drawn and the file
// is rewritten with all of them. Throws when the file cannot be written.
std::map<std::string, std::string> load_or_create_seed_list(const fs::path& file,
                                                            const std::vector<std::string>& users);

// The letters and digits a drawn password is made of: lower case, without
// those that are easily mistaken for one another (0/o, 1/l/i).
inline constexpr std::string_view SEED_ALPHABET = "23456789abcdefghjkmnpqrstuvwxyz";
inline constexpr int SEED_GROUPS = 3;
inline constexpr int SEED_GROUP_CHARS = 5;

// A drawn password: three groups of five characters of SEED_ALPHABET, each
// drawn uniformly from the system's random source, joined by "-" (for
// example "k7mq2-x9vte-3hw8p"): 15 * log2(31), about 74 bits.
std::string random_seed_password();

}  // namespace orv
