#pragma once
#include <chrono>

namespace th {

// How long a test waits for what the server is sure to do (an answer, a log line, a close): long
// enough for a sanitized build on a loaded 2-core machine, since only a failing test waits it out.
inline constexpr std::chrono::seconds PATIENCE{120};

}  // namespace th
