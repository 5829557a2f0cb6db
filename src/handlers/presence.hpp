#pragma once
// Presence: who is connected, their status line and the ticket on their screen. The keys live in
// the user record; a stale non-offline status reads as "offline" without any background task.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "db.hpp"
#include "handlers/channel.hpp"
#include "handlers/records.hpp"

struct AppState;

namespace handlers::presence {

using json = nlohmann::json;

// A non-offline status whose last presence write is older than this reads as "offline".
inline constexpr int64_t PRESENCE_STALE_SECS = 300;

json mark_connection(AppState& state, json params);
json set_status_text(AppState& state, json params);
json set_viewing_ticket(AppState& state, json params);
json list(AppState& state, json params);
json update(AppState& state, json params);  // deprecated name of set_status_text

// The presence keys of user records (status, status_text, last_seen, viewing_channel_id) as one
// caller may see them: his own and those of the users sharing a workspace with him; everyone's
// without a caller in development mode, nobody's without one outside it. viewing_channel_id is
// also hidden where the caller may not read that ticket (channel::Reader::may_read_id). The
// caller passes a job's connection or a read's; look-ups throw db::DbError.
class View {
public:
    // `Many`: records of several users follow (a list), so the caller's whole audience is read
    // once. `One`: a single record follows, and only whether its user shares a workspace with the
    // caller is read.
    enum class Scope { One, Many };
    View(db::Connection& conn, std::optional<uint64_t> caller, Scope scope);
    // Sets the keys the caller may not see in `record`, the record of user `user_id`, to null.
    // A record that is not an object is left as it is.
    void apply(uint64_t user_id, json& record);
    void apply(uint64_t user_id, records::StoredRecord& record);

private:
    template <class Record>
    void hide(uint64_t user_id, Record& record);
    bool may_read_ticket(uint64_t ticket_id);
    bool colleague(uint64_t user_id);

    db::Connection& conn_;
    std::optional<uint64_t> caller_;
    bool everyone_ = false;
    std::optional<std::set<uint64_t>> audience_;  // read for Scope::Many
    std::optional<channel::Reader> tickets_;
    std::map<uint64_t, bool> readable_;
};

// The user record of `id` as an object: RpcError::not_found "User {id} not found" without a row,
// RpcError::internal when it is not a JSON object. On a job's connection or a read's.
json load_user_row(db::Connection& conn, uint64_t id);

}  // namespace handlers::presence
