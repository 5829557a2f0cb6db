// Raw bytes as the body of POST /rpc. The reader either gives one JSON value or a refusal message
// (the 400); it must never throw, and what it gives must survive the reply's serialisation.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto value = http::parse_json_body(body, &error);
    if (!value) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::string text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(!again.is_discarded());
    FUZZ_CHECK(again == *value);
    return 0;
}
