/*
 * Checks a typing notice and queues it as an event for the audience of its channel. The caller,
 * the channel id and the kind are checked before the write job begins, so a malformed call ends
 * without one. Inside the job membership is checked first; a stop is then queued at once, while a
 * start first looks up the caller's stored name. The job's own statements only read.
 */
#include "handlers/typing.hpp"

#include <string>

#include "app_state.hpp"
#include "fanout.hpp"
#include "handlers/handlers.hpp"
#include "handlers/params.hpp"
#include "handlers/permissions.hpp"
#include "handlers/records.hpp"
#include "rpc_error.hpp"
#include "validation.hpp"

namespace handlers::typing {

json relay(AppState& state, json params) {
    // Caller 0 counts here, and there is no development-mode pass without a caller.
    const auto caller = params::json_caller(params);
    if (!caller) throw RpcError::unauthenticated();
    const auto channel_id = params::id_param(params, "channel_id");
    if (!channel_id) throw RpcError::invalid_field("channel_id required", "channel_id", "missing");
    auto kind_it = params.find("kind");
    // A kind that is absent or not a string fails the check below just as an unknown word does,
    // instead of raising a JSON type error.
    const std::string kind = kind_it != params.end() && kind_it->is_string() ? kind_it->get<std::string>() : "";
    if (kind != "start" && kind != "stop")
        throw RpcError::invalid_field("invalid kind " + validation::quote_debug(kind) + "; expected 'start' or 'stop'",
                                      "kind", "invalid");

    with_write(state, "typing.relay", [&](db::Connection& c, Events& events) {
        // Only members make a ticket show "... is typing", and only under their own name.
        if (!permissions::is_dev_mode()) {
            auto st = c.prepare("SELECT 1 FROM channel_members WHERE channel_id = ?1 AND user_id = ?2");
            st.bind_u64(1, *channel_id).bind_u64(2, *caller);
            if (!st.step())
                throw RpcError::permission_denied("caller '" + std::to_string(*caller) +
                                                  "' is not a member of ticket " + std::to_string(*channel_id));
        }
        fanout::Audience audience = fanout::Audience::Channel{*channel_id};
        if (kind == "stop") {
            events.add(std::move(audience), fanout::UserEvent::TypingStop{*channel_id, *caller});
            return 0;
        }
        // Stays empty when the user has no row, the record is not a JSON object or its name is not
        // a string; the start notice goes out all the same.
        std::string name;
        if (auto rec = records::parse_record(
                records::single_text(c, "SELECT data FROM users WHERE id = ?1", *caller).value_or("")))
            if (rec->is_object())
                if (auto n = rec->find("name"); n != rec->end() && n->is_string()) name = n->get<std::string>();
        events.add(std::move(audience), fanout::UserEvent::TypingStart{*channel_id, *caller, std::move(name)});
        return 0;
    });
    return json{{"ok", true}};
}

}  // namespace handlers::typing
