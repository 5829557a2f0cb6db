#pragma once
// Thin structured-logging wrapper over spdlog: one line per event,
// "<UTC timestamp> <LEVEL> <target>: <message> name=value ...".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level { Trace, Debug, Info, Warn, Error };

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

inline constexpr std::string_view ROOT = "mirn_tavrin_server";

// Standard output, filter from SPDLOG_LEVEL (errors only when unset), colour unless NO_COLOR.
void init();
bool enabled(Level level, std::string_view target = ROOT);
void log(Level level, std::string_view target, std::string_view message, const Fields& fields = {});
// Writes out what the logger holds; before the process stops on purpose.
void flush() noexcept;

inline void error(std::string_view target, std::string_view msg, const Fields& f = {}) { log(Level::Error, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, const Fields& f = {}) { log(Level::Warn, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, const Fields& f = {}) { log(Level::Info, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, const Fields& f = {}) { log(Level::Debug, target, msg, f); }

}  // namespace logging
