// The daily copy: a byte copy of data.json in the backups folder, taken by
// the first save of each local day before that save rewrites the file:
//   data_<date>.json   (the newest DAILY_KEEP are kept)
#pragma once

#include "app/app.h"

#include <cstddef>

namespace orv {

inline constexpr std::size_t DAILY_KEEP = 60;

// Copies data.json unless today's copy exists (caller holds LOCK).
// Throws when the copy fails; failed removals while pruning do not.
void backup_today(App& app);

}  // namespace orv
