// The start order: console and the open-file limit, settings, shared state, accounts, data store,
// then the bind (while the store's kept texts are made beside it; the bind
// comes first when a restore that ended part-way is to be completed); after it
// the link files, the daily-archive worker, the banner, and serving until
// Ctrl+C.
#include "accounts/accounts.h"
#include "backup/archive.h"
#include "backup/daily_archive.h"
#include "app/app.h"
#include "http/handler.h"
#include "http/http_server.h"
#include "base/fs.h"
#include "base/platform.h"
#include "shell/startup.h"
#include "store/data_store.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

// Every end goes through quick_exit: daemon threads (printer, connections,
// worker) are still running and must not see shared state destroyed.
int main(int argc, char** argv) {
  using namespace orv;
  platform::setup_console();
  platform::raise_open_file_limit();
  platform::set_up_allocator();

  Settings settings = parse_args(platform::arguments(argc, argv));
  App app(platform::executable_dir());
  app.PORT = static_cast<int>(settings.port);
  app.OPEN = settings.open;

  platform::on_interrupt([] {
    Console::print("\n  सर्व्हर बंद केला.");
    platform::quick_exit(0);
  });
  app.console.start();

  platform::disable_quickedit();
  Server server([&app](Request& req) { return handle_request(app, req); });
  // An upload restore that a previous process left in the middle of its
  // renames is completed before anything is loaded, and only by the process
  // that holds the port (a second instance never touches the first one's
  // files): then the bind comes first.
  const bool bind_first = restore_pending(app);
  std::optional<std::string> bind_failure;
  if (bind_first) bind_failure = server.bind(settings.port);
  if (bind_first && !bind_failure) {
    try {
      if (const std::size_t files = finish_pending_restore(app); files > 0)
        Console::print(fmt::format("  मागील restore अर्धवट थांबला होता: तो आता पूर्ण केला ({} फाइल्स).", files));
    } catch (const std::exception& e) {
      // The files stay as they are, so the next start tries again.
      Console::print(fmt::format("  मागील अर्धवट restore पूर्ण करता आला नाही ({}). फाइल्स जशा होत्या तशाच "
                                 "ठेवल्या आहेत: कारण दूर करून सर्व्हर पुन्हा सुरू करा.",
                                 e.what()));
      platform::quick_exit(1);
    }
  }
  try {
    load_users(app);
    load_store(app, /*texts_later=*/true);
  } catch (const std::exception& e) {
    Console::print(fmt::format("  {}", e.what()));
    platform::quick_exit(1);
  }
  // The store's kept texts are made beside the rest of the start (the bind,
  // the addresses, the banner) instead of before it; requests that come
  // first wait for them under LOCK. Should that fail, the first request that
  // needs a text makes it.
  auto make_texts = [&app] {
    try {
      make_store_texts(app);
    } catch (...) {
    }
  };
  try {
    std::thread(make_texts).detach();
  } catch (const std::system_error&) {
    make_texts();
  }

  // main
  if (!bind_first) bind_failure = server.bind(settings.port);
  if (const auto& failure = bind_failure) {
    if (settings.open) {
      platform::open_browser(fmt::format("http://localhost:{}/", settings.port));
      platform::quick_exit(0);
    }
    Console::print(fmt::format("\n  पोर्ट {} सुरू होऊ शकला नाही: {}", settings.port, *failure));
    Console::print("  सर्व्हर आधीच चालू आहे का ते तपासा (दुसरी काळी विंडो).");
    platform::write_stdout("\n  Enter दाबा...");
    platform::wait_for_enter();
    platform::quick_exit(0);
  }

  // This instance holds the port now, so no other writes into the backups
  // folder: what failed writes left there goes.
  remove_tmp_leftovers(app.BACKUP_DIR);
  sweep_restore_leftovers(app);
  auto addresses = lan_ips();
  write_client_files(app, addresses);
  start_auto_backup_worker(app);
  for (const auto& line : banner_lines(settings.port, addresses)) Console::print(line);
  if (auto missing = missing_client_line(app.BASE)) Console::print(*missing);
  if (settings.open) {
    long long port = settings.port;
    std::thread([port] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      platform::open_browser(fmt::format("http://localhost:{}/", port));
    }).detach();
  }
  server.serve();
}
