#include "store/data_store.h"

namespace orv {

void load_store(App&) {}
Reply api_data(App&) { return Reply::error(404, "not found"); }
Reply api_version(App&) { return Reply::error(404, "not found"); }
Reply api_save(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }
void write_store(App& app) { write_json(app.DATA_FILE, app.STORE.doc); }
std::int64_t restore_client_data(App&, Json, const std::string&) { return 0; }
void set_excel_version(App&, std::int64_t) {}
std::int64_t store_version(const App&) { return 0; }
std::int64_t store_excel_version(const App&) { return 0; }

}  // namespace orv
