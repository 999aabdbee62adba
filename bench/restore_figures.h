// The "restore" group of the benchmarks: an upload restore of an archive
// with 20,000 media files, and how long the version poll waits meanwhile.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvbench {

struct RestoreRun {
  double restore_ms = 0;   // POST /api/restore-zip to its reply, median of the rounds
  double floor_ms = 0;     // the media files written one by one with fsync and rename, median
  double poll_p99_ms = 0;  // GET /api/version while the restores ran, over every round
  std::string restore_note, poll_note;
};

// Starts a server of its own in `work`/restore (the institute of the other
// groups stays as it is), lays `media` small media files into it, downloads
// the archive and restores it a few times while one connection polls
// /api/version without pause. Throws when a step fails.
RestoreRun measure_restore(const std::filesystem::path& work, const std::filesystem::path& server_bin,
                           std::size_t media = 20000);

}  // namespace orvbench
