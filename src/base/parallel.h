// Work shared among a few threads of the calling function.
#pragma once

#include <cstddef>
#include <functional>

namespace orv {

// Runs task(0) .. task(count - 1), each exactly once, on up to `threads`
// threads (the calling one included; fewer when no more can be started),
// each thread taking the next index as it finishes the last. Returns when
// all have ended; the first failure of any task is raised then, and indexes
// not yet taken when it happened are left out.
void parallel_for(size_t count, unsigned threads, const std::function<void(size_t)>& task);

}  // namespace orv
