/*
 * Turns the command line into settings, filters the host's addresses, and makes the link files and
 * console lines from them. The functions share no state: each works from its arguments alone. An
 * address list from usable_addresses is sorted, and write_client_files and banner_lines keep the
 * order they are given, so the order chosen there decides which link comes first.
 */
#include "shell/startup.h"

#include "app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace orv {

Settings parse_args(const std::vector<std::string>& args) {
  Settings s;
  bool have_port = false;
  for (const auto& a : args) {
    if (a == "--open") s.open = true;
    // The empty test is needed because all_of is true for an empty string, which would otherwise
    // set port 0. Once a port is found later numbers are ignored: 9000 followed by 8081 gives
    // 9000.
    if (!have_port && !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      have_port = true;
      // Saturate: any number past the port range fails the bind the same way.
      long long v = 0;
      // Stopping past 1000000 keeps v from overflowing however long the argument is: 99999999
      // stops at 9999999.
      for (char c : a) {
        v = v * 10 + (c - '0');
        if (v > 1000000) break;
      }
      s.port = v;
    }
  }
  return s;
}

std::vector<std::string> usable_addresses(std::vector<std::string> candidates) {
  std::vector<std::string> out;
  for (auto& a : candidates) {
    if (a.rfind("127.", 0) == 0 || a.rfind("169.254.", 0) == 0 || a.empty()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_client_files(const App& app, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  const std::string crlf = "\r\n";
  // A shortcut holds a single URL, so it gets the first address; the text file lists them all.
  std::string url = fmt::format("http://{}:{}/", addresses.front(), app.PORT);
  try {
    write_file_atomic(app.BASE / u8path("Orvanta (इतर कॉम्प्युटरसाठी).url"),
                      "[InternetShortcut]" + crlf + "URL=" + url + crlf);
    std::string text = "इतर कॉम्प्युटरवर Chrome/Edge मध्ये ही लिंक उघडा:" + crlf + crlf;
    for (const auto& a : addresses) text += fmt::format("    http://{}:{}/", a, app.PORT) + crlf;
    write_file_atomic(app.BASE / u8path("नेटवर्क_लिंक.txt"), text);
  } catch (...) {
    // The links are a convenience; the server serves all the same.
  }
}

std::vector<std::string> banner_lines(long long port, const std::vector<std::string>& addresses) {
  const std::string rule(62, '=');
  std::vector<std::string> lines{
      rule,
      "  Orvanta - Telecalling & Institute Management System",
      "  Kestrovin  |  सर्व्हर चालू आहे",
      rule,
      fmt::format("  या कॉम्प्युटरवर :  http://localhost:{}/", port),
  };
  for (const auto& a : addresses) lines.push_back(fmt::format("  इतर कॉम्प्युटरवर:  http://{}:{}/", a, port));
  lines.push_back(rule);
  lines.push_back(fmt::format("  आवृत्ती {}", APP_VERSION));
  lines.push_back("  ही विंडो बंद करू नका. बंद केल्यास कोणालाही सॉफ्टवेअर वापरता येणार नाही.");
  lines.push_back("  डेटा: data.json  |  Excel: Orvanta_Data.xlsx  |  Backup: backups\\");
  lines.push_back(rule);
  return lines;
}

std::optional<std::string> missing_client_line(const fs::path& base) {
  std::vector<std::string> missing;
  for (const char* page : {"index.html", "login.html"})
    if (!is_regular(base / page)) missing.push_back(page);
  // With both pages missing, the names are joined as "index.html, login.html".
  if (missing.empty()) return std::nullopt;
  return fmt::format("  वेब क्लायंटच्या फाइल्स सापडल्या नाहीत: {} — त्या {} या फोल्डरमध्ये ठेवा.",
                     fmt::join(missing, ", "), path_text(base));
}

}  // namespace orv
