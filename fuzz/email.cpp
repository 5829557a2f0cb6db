// Raw bytes as an e-mail address: the syntax check and the Email type's check. A refusal is a
// message or a DecodeError; an accepted address has parts that lie inside the text in order.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "validation.hpp"

namespace {

bool inside(std::string_view part, std::string_view text) {
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    validation::EmailParts parts;
    auto error = validation::email_syntax_error(text, &parts);
    if (error) {
        FUZZ_CHECK(!error->empty());
    } else {
        FUZZ_CHECK(!parts.local_part.empty() || !parts.domain.empty());
        FUZZ_CHECK(inside(parts.display_name, text) && inside(parts.local_part, text) && inside(parts.domain, text));
        // "local@domain": the separator sits right between the two parts.
        const char* at = parts.local_part.data() + parts.local_part.size();
        FUZZ_CHECK(at >= text.data() && at < text.data() + text.size() && *at == '@');
        FUZZ_CHECK(parts.domain.empty() || parts.domain.data() == at + 1);
    }

    // The type's check takes a JSON string; invalid UTF-8 can only reach it from code, never from a
    // parsed request, but must still be refused or kept, never crash.
    try {
        auto email = validation::Email::from_json(nlohmann::json(text));
        FUZZ_CHECK(email.as_str() == text);
        FUZZ_CHECK(text.size() <= validation::Email::LIMIT_BYTES);
        FUZZ_CHECK(!error);
    } catch (const validation::DecodeError& e) {
        FUZZ_CHECK(!e.message().empty());
    }
    return 0;
}
