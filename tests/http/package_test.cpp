// The office's package (make release): what it holds, and that the server in
// it runs from where an office would unpack it. ORVANTA_PACKAGE names the ZIP;
// without it these tests are skipped. The start needs the Windows build under
// Wine (ORVANTA_SERVER, ORVANTA_LAUNCHER: tests/windows/run-package).
#include "support/harness.h"
#include "support/test_support.h"

#include "app/app.h"
#include "backup/zip_io.h"
#include "base/fs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

const char* package_path() {
  const char* p = std::getenv("ORVANTA_PACKAGE");
  return p != nullptr && *p != '\0' ? p : nullptr;
}

#define NEED_PACKAGE()      \
  if (package_path()) {     \
  } else                    \
    GTEST_SKIP() << "ORVANTA_PACKAGE names no package (make release makes one)"

// The package's entries, name and bytes, in archive order.
std::vector<std::pair<std::string, std::string>> entries() {
  std::string zip;
  EXPECT_TRUE(orv::read_file(package_path(), zip)) << package_path();
  orv::ZipReader reader(zip);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : reader.entries()) out.emplace_back(e.name, reader.read(e));
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += {digits[md[i] >> 4], digits[md[i] & 15]};
  return hex;
}

// ASCII text as the UTF-16LE of version resources.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

}  // namespace

TEST(Package, HoldsTheServerTheOfficeGuideAndTheirChecksums) {
  NEED_PACKAGE();
  const std::string name = fs::path(package_path()).filename().string();
  EXPECT_EQ(name, std::string("orvanta-server-") + orv::APP_VERSION + "-windows-x64.zip");
  const auto files = entries();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first, "orvanta-server.exe");
  EXPECT_EQ(files[1].first, "README-office.txt");
  EXPECT_EQ(files[2].first, "SHA256SUMS");
  const std::string& exe = files[0].second;
  const std::string& guide = files[1].second;

  EXPECT_EQ(files[2].second, sha256_hex(exe) + "  orvanta-server.exe\n" + sha256_hex(guide) + "  README-office.txt\n");

  // The guide: UTF-8 with a byte-order mark (Windows viewers then never take
  // it for the ANSI code page), CR LF at every line end, Marathi first.
  EXPECT_EQ(guide.rfind("\xEF\xBB\xBF", 0), 0u);
  for (size_t i = 0; i < guide.size(); ++i) {
    if (guide[i] == '\n') ASSERT_TRUE(i > 0 && guide[i - 1] == '\r') << "bare LF at byte " << i;
    if (guide[i] == '\r') ASSERT_TRUE(i + 1 < guide.size() && guide[i + 1] == '\n') << "bare CR at byte " << i;
  }
  const size_t english = guide.find("Starting the server");
  ASSERT_NE(english, std::string::npos);
  EXPECT_LT(guide.find("सर्व्हर सुरू करणे"), english);
  for (const char* topic : {"seed_accounts.txt", "Private networks", "shell:startup", "before_restore_", "USB",
                            "users.json तयार केली (सुरुवातीचे ID व पासवर्ड README मध्ये आहेत)."})
    EXPECT_NE(guide.find(topic, english), std::string::npos) << topic;

  // The executable's manifest and version resource, as Windows reads them.
  for (const char* part : {"<requestedExecutionLevel level=\"asInvoker\"",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
                           "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"})
    EXPECT_NE(exe.find(part), std::string::npos) << part;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ProductVersion", orv::APP_VERSION}, {"FileVersion", orv::APP_VERSION},
           {"ProductName", "Orvanta - Telecalling & Institute Management System"}}) {
    // Key, its terminator, padding to four bytes, then the value.
    const size_t at = exe.find(utf16(key) + std::string(2, '\0'));
    ASSERT_NE(at, std::string::npos) << key;
    const size_t value_at = exe.find(utf16(value) + std::string(2, '\0'), at);
    EXPECT_LE(value_at, at + utf16(key).size() + 4) << key;
  }
  // The fixed part: its signature, then the file version as numbers.
  const size_t fixed = exe.find(std::string("\xBD\x04\xEF\xFE", 4));
  ASSERT_NE(fixed, std::string::npos);
  unsigned major = 0, minor = 0;
  std::sscanf(orv::APP_VERSION, "%u.%u", &major, &minor);
  std::uint32_t ms = 0;
  std::memcpy(&ms, exe.data() + fixed + 8, 4);
  EXPECT_EQ(ms, (major << 16) | minor);
}

TEST(Package, UnpackedIntoAFolderWithDevanagariAndSpacesStartsSeedsSignsInAndSaves) {
  NEED_PACKAGE();
  if (!windows_host()) GTEST_SKIP() << "needs the Windows build under Wine (tests/windows/run-package)";
  const fs::path top = testsupport::fresh_dir("orvanta_package_");
  const fs::path folder = top / orv::u8path("ऑर्वांटा सर्व्हर (कार्यालय)");
  fs::create_directories(folder);
  for (const auto& [name, bytes] : entries()) orv::write_file_atomic(folder / name, bytes);
  {
    Server::Options o;
    o.folder = folder;  // as unpacked: no seed list, so the first start draws one
    Server s(o);
    std::istringstream seed(s.read(SEED_FILE_NAME));
    std::string user, pw, admin_pw;
    while (seed >> user >> pw)
      if (user == "admin") admin_pw = pw;
    ASSERT_FALSE(admin_pw.empty()) << s.read(SEED_FILE_NAME);
    const std::string cookie = s.login("admin", admin_pw);
    ASSERT_FALSE(cookie.empty()) << s.output();

    const Json data = Json::parse(R"({"students": [{"id": "S1", "name": "अमित"}]})");
    Response r = s.post_json("/api/data", Json{{"init", true}, {"data", data}}, Server::as(cookie));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["version"], 1);
    const Json file = Json::parse(s.read("data.json"));
    EXPECT_EQ(file["data"], data);
    EXPECT_EQ(file["savedBy"], "admin");
  }
  std::error_code ec;
  fs::remove_all(top, ec);
}
