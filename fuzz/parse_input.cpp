// One JSON text as the parameters of every handler input record. Whatever it holds, decoding either
// gives the record or refuses it with the validation error that names the decoder's message;
// anything else escaping (another exception, a crash) is a fault.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "handlers/inputs.hpp"
#include "rpc_error.hpp"

namespace {

using nlohmann::json;
using namespace handlers::inputs;

template <class Record>
void decode(const json& params) {
    try {
        (void)validation::parse_input<Record>(params);
    } catch (const rpc_error::RpcError& e) {
        FUZZ_CHECK(e.kind() == rpc_error::Kind::Validation);
        FUZZ_CHECK(e.data() && e.data()->is_object());
        auto reason = e.data()->find("reason");
        FUZZ_CHECK(reason != e.data()->end() && *reason == "deserialize_or_constraint_violation");
        auto message = e.data()->find("decoder_error");
        FUZZ_CHECK(message != e.data()->end() && message->is_string() && *message == e.text());
        // The message goes out in the reply: it must be serialisable as the front does it.
        (void)e.data()->dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json params = json::parse(data, data + size, nullptr, false);
    if (params.is_discarded()) return 0;
    decode<UserCreate>(params);
    decode<UserUpdate>(params);
    decode<WorkspaceCreate>(params);
    decode<WorkspaceUpdate>(params);
    decode<GroupCreate>(params);
    decode<GroupUpdate>(params);
    decode<ChannelCreate>(params);
    decode<ChannelUpdate>(params);
    decode<MessageSend>(params);
    decode<MessageUpdate>(params);
    decode<DocumentCreate>(params);
    decode<DocumentUpdate>(params);
    decode<DocumentShare>(params);
    return 0;
}
