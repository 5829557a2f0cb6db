#pragma once
// One error type for start-up and background code: a message with a chain of causes.
#include <exception>
#include <string>
#include <vector>

namespace errors {

struct Error : std::exception {
    std::string message;
    std::vector<std::string> causes;  // outermost cause first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

    // A new error that says `ctx`, with this one (and its causes) as the causes.
    Error context(std::string ctx) const;
    // message, then ": cause" for each cause.
    std::string chain_text() const;
    // The block written to standard error when start-up fails.
    std::string report() const;
    const char* what() const noexcept override { return message.c_str(); }
};

// strerror(errnum) + " (os error N)".
std::string os_error_text(int errnum);
// Same, as an Error.
Error os_error(int errnum);

}  // namespace errors
