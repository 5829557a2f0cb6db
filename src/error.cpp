/*
 * Builds errors that carry a message and a list of causes, and turns that list into a single line
 * or a start-up report.
 */
#include "error.hpp"

#include <cstring>
#include <string>

namespace errors {

Error Error::context(std::string ctx) const {
    std::vector<std::string> chain;
    chain.reserve(causes.size() + 1);
    // The old message goes in front of its own causes, which keeps the list outermost first.
    chain.push_back(message);
    chain.insert(chain.end(), causes.begin(), causes.end());
    return Error(std::move(ctx), std::move(chain));
}

std::string Error::chain_text() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message + "\n";
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    // A single cause is printed without a number; two or more are numbered from 0.
    if (causes.size() == 1) {
        out += "    " + causes[0] + "\n";
    } else {
        for (size_t i = 0; i < causes.size(); ++i) out += "    " + std::to_string(i) + ": " + causes[i] + "\n";
    }
    return out;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace errors
