#include "log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::shared_ptr<spdlog::logger> g_logger;
bool g_colour = false;
std::once_flag g_once;

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

const char* level_text(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    return buf;
}

void do_init() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    g_logger = std::make_shared<spdlog::logger>("mirn_tavrin", sink);
    g_logger->set_pattern("%v");
    g_logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(g_logger);
    spdlog::set_level(spdlog::level::err);
    spdlog::cfg::load_env_levels();
    const char* nc = std::getenv("NO_COLOR");
    g_colour = nc == nullptr || *nc == '\0';
}

}  // namespace

void init() { std::call_once(g_once, do_init); }

bool enabled(Level level, std::string_view) {
    init();
    return g_logger->should_log(to_spd(level));
}

void log(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    if (!enabled(level, target)) return;
    std::string line = timestamp();
    line += ' ';
    if (g_colour) line += level_colour(level);
    line += level_text(level);
    if (g_colour) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& [name, value] : fields) {
        line += ' ';
        line += name;
        line += '=';
        line += value;
    }
    g_logger->log(to_spd(level), "{}", line);
}

}  // namespace logging
