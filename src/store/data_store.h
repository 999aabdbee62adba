// The data store: loading data.json, whole-data reads, the version poll and saves.
// Every change of the client data goes through the functions here, so the
// cached compact text of the data is invalidated in one place.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Loads STORE from data.json at start. Throws when the file exists but
// cannot be used (it is never overwritten then). The kept texts of the store
// are then made as make_store_texts says, unless `texts_later` leaves that to
// the caller.
void load_store(App& app, bool texts_later = false);
// Makes the kept texts of the store just loaded, under LOCK: its compact text
// and the check of which blocks data.json holds as this server writes them,
// so the first read finds its text made and the first save after a start
// writes again only the blocks it changes. Then starts their compressed form
// in the background. A request that comes meanwhile waits for LOCK, as it
// would for any save.
void make_store_texts(App& app);

Reply api_data(App& app, Request& req, const Caller& caller);
Reply api_version(App& app, Request& req, const Caller& caller);
Reply api_save(App& app, Request& req, const Caller& caller);

// Each of the following takes app.LOCK itself; it is re-entrant, so a
// caller that holds it already (a restore, the workbook upload) may call them.

// Rewrites data.json with the whole store. Throws on failure.
void write_store(App& app);
// Writes the store, byte for byte as data.json holds it, to `path` (a
// snapshot) from the kept texts. Throws on failure.
void write_store_copy(App& app, const fs::path& path);
// Copies data.json to `target` (through target.tmp, keeping its
// modification time). When the kept texts know what the server last wrote
// there, the copy is checked against that before it takes its name, and
// made from memory when data.json is not what was written: a damaged
// data.json is never copied as it is. Throws on failure; `target` then
// keeps its previous content.
void copy_data_file(App& app, const fs::path& target);
// The compact text of the whole store as pieces, its client data shared
// with the replies: join them after releasing LOCK.
std::vector<Piece> store_compact_pieces(App& app);
// Whether `doc` (a snapshot or an uploaded data file) can be restored: an
// object whose "data" is an object holding a "students" array.
bool is_restorable_store(const Json& doc);
// A restore: the client data becomes `data`, "version" goes up by 1,
// "savedBy"/"savedAt" are set, data.json is rewritten. Returns the new version.
std::int64_t restore_client_data(App& app, Json data, const std::string& user);
// The same restore in two steps, for a restore that replaces other files
// with data.json: the store that the restore makes, apart from STORE (its
// written forms made; every member but the client data, the version and
// "savedBy"/"savedAt" as STORE has it), then, once data.json holds its file
// form, putting it in force. Returns the new version.
StoreState restored_store(App& app, Json data, const std::string& user);
// Hands the file form of `store` to `sink` in turns (for a staged write).
void store_file_form(StoreState& store, const platform::PieceSink& sink);
std::int64_t install_store(App& app, StoreState store);
// Sets "excelVersion" (the data itself is unchanged) and rewrites data.json.
void set_excel_version(App& app, std::int64_t version);
// The store's counters.
std::int64_t store_version(App& app);
std::int64_t store_excel_version(App& app);

}  // namespace orv
