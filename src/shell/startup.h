// Settings from the command line, the host's addresses, the link files for
// other computers and the start banner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct App;

struct Settings {
  long long port = 8080;  // may be out of range: the bind then fails
  bool open = false;
};

// PORT: the first argument of digits only; "--open" anywhere.
Settings parse_args(const std::vector<std::string>& args);

// Drops duplicates, loopback (127.) and link-local (169.254.) addresses and
// sorts the rest as text.
std::vector<std::string> usable_addresses(std::vector<std::string> candidates);

// The host's IPv4 addresses for other computers (see usable_addresses).
std::vector<std::string> lan_ips();

// Writes the shortcut and the text file with the links (CR LF line ends on
// every host); nothing when there is no address; failures are ignored.
void write_client_files(const App& app, const std::vector<std::string>& addresses);

// The start banner, line by line.
std::vector<std::string> banner_lines(long long port, const std::vector<std::string>& addresses);

// The line printed after the banner when the web client's pages (index.html,
// login.html) are not in the program folder `base`, naming the missing ones
// and the folder they belong in; nothing when both are there.
std::optional<std::string> missing_client_line(const std::filesystem::path& base);

}  // namespace orv
