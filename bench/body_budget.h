// The "bodies" group of the benchmarks: the memory request bodies take while
// they arrive, with bodies announced and never sent and with a crowd of
// large uploads beyond what the server lets arrive at once.
#pragma once

#include "support/harness.h"

#include <functional>
#include <string>

namespace orvbench {

// One figure of the group: a measured value against an absolute target
// (NAN when it could not be measured; the note says why).
struct BodyFigure {
  std::string name;
  std::string unit;
  double value;
  double target;
  std::string note;
};

// Runs the group against the running `server`, signed in as the
// administrator with `cookie`, handing each figure to `add` once measured.
void body_budget_figures(const orvtest::Server& server, const std::string& cookie,
                         const std::function<void(BodyFigure)>& add);

}  // namespace orvbench
