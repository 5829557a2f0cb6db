/*
 * Writes each log event that passes the filter as one line of text to standard output, through an
 * spdlog logger that adds no layout of its own. The first use, through init or enabled, builds the
 * logger and reads the filter and colour settings from the environment; later changes to those
 * variables have no effect. From then on the shared globals are only read. An event passes when
 * its level reaches the threshold of its target, and log then builds the whole line before handing
 * it over.
 */
#include "log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

// Filter levels: the five of ours plus spdlog's "critical" and "off", which let none of ours pass.
constexpr int kCritical = 5;
// Both lie above Error, so a threshold of either silences its targets entirely.
constexpr int kOff = 6;

struct Directive {
    std::string target;  // empty: every target
    int level;
};

std::shared_ptr<spdlog::logger> g_logger;
bool g_colour = false;
// Applies when no directive covers the target; with no filter set, only Error events pass.
int g_default_level = static_cast<int>(Level::Error);
std::vector<Directive> g_directives;  // most specific first
std::once_flag g_once;

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// spdlog's level names (case-insensitive); -1 for an unknown one.
int level_from_name(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "trace") return static_cast<int>(Level::Trace);
    if (name == "debug") return static_cast<int>(Level::Debug);
    if (name == "info") return static_cast<int>(Level::Info);
    if (name == "warning" || name == "warn") return static_cast<int>(Level::Warn);
    if (name == "error" || name == "err") return static_cast<int>(Level::Error);
    if (name == "critical") return kCritical;
    if (name == "off") return kOff;
    return -1;
}

// SPDLOG_LEVEL syntax: comma-separated "level" (the default) and "name=level" entries, where a
// name is a target path and covers the targets below it ("a::b" covers "a::b::c").
void parse_filter(const char* spec) {
    if (spec == nullptr) return;
    std::string_view s(spec);
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        size_t eq = item.find('=');
        std::string name = eq == std::string_view::npos ? std::string() : trim(item.substr(0, eq));
        int lvl = level_from_name(trim(eq == std::string_view::npos ? item : item.substr(eq + 1)));
        if (lvl < 0) continue;  // unknown level names are ignored
        // A later default replaces an earlier one, and "=debug" counts as a default too because
        // its name is empty.
        if (name.empty()) g_default_level = lvl;
        else g_directives.push_back({name, lvl});
    }
    // Longest first lets threshold stop at its first match. The sort is stable, so of two entries
    // for the same target the one written first wins.
    std::stable_sort(g_directives.begin(), g_directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

// A prefix counts only when it ends at a "::" boundary. With a::b=debug and a=error, "a::b::c"
// gets debug, while "a::bc" fails the first directive and gets error from the second.
int threshold(std::string_view target) {
    for (const auto& d : g_directives) {
        if (target.size() < d.target.size() || target.compare(0, d.target.size(), d.target) != 0) continue;
        if (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::") return d.level;
    }
    return g_default_level;
}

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

// The four-letter names carry a leading space so that the text after the level lines up.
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
    // The remainder keeps only the part below one second, which the six-digit field prints with
    // leading zeros; the time is in UTC, hence the Z.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    return buf;
}

// One event is one line: control characters (texts from clients among them) are escaped.
void append_escaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Escaping keeps a newline in a message from starting a forged second line, and an escape
        // byte from reaching the terminal: 0x1b comes out as the four characters \x1b. Tabs and
        // bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
}

void do_init() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    g_logger = std::make_shared<spdlog::logger>("mirn_tavrin", sink);
    // The line already holds time, level and target, so the pattern prints the message alone.
    g_logger->set_pattern("%v");
    g_logger->set_level(spdlog::level::trace);  // filtering is ours, per target
    // Trace is the lowest level, so every line is flushed as it is written.
    g_logger->flush_on(spdlog::level::trace);
    parse_filter(std::getenv("SPDLOG_LEVEL"));
    const char* nc = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
    g_colour = nc == nullptr || *nc == '\0';
}

}  // namespace

void init() { std::call_once(g_once, do_init); }

bool enabled(Level level, std::string_view target) {
    // Has to come before threshold, which reads the directives, and it also ensures log finds
    // g_logger built.
    init();
    return static_cast<int>(level) >= threshold(target);
}

void log(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    if (!enabled(level, target)) return;
    std::string line = timestamp();
    line += ' ';
    if (g_colour) line += level_colour(level);
    line += level_text(level);
    if (g_colour) line += "\x1b[0m";
    line += ' ';
    append_escaped(line, target);
    line += ": ";
    append_escaped(line, message);
    for (const auto& [name, value] : fields) {
        line += ' ';
        append_escaped(line, name);
        line += '=';
        append_escaped(line, value);
    }
    // The line goes in as an argument, not as the format string, so braces in a message are
    // printed as they are.
    g_logger->log(to_spd(level), "{}", line);
}

}  // namespace logging

namespace logging {
void flush() noexcept {
    try {
        // Does not call init: before the first use there is no logger and nothing to flush.
        // Exceptions are swallowed because one leaving a noexcept function would end the process.
        if (g_logger) g_logger->flush();
    } catch (...) {
    }
}
}  // namespace logging
