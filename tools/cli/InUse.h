// Programmers on the bus that another host process holds: discovery skips them without
// saying so, so `nurva list` looks for itself where it can.
#pragma once

#include <optional>

namespace nurva::cli {

// How many devices on the bus another process holds; none when this build cannot tell.
std::optional<int> ProgrammersInUseElsewhere();

}  // namespace nurva::cli
