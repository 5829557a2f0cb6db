/*
 * Turns the JSON of a users.list result into User records, and a User back into JSON.
 * UsersListOutput::from_json hands the array elements in order to User::from_json, which reads
 * through a RecordView, so a user may come as an object or as an array of six values.
 */
#include "mirn_proxy_sdk/types.hpp"

#include "openrpc/transport.hpp"

namespace mirn_proxy_sdk {

namespace rec = openrpc::record;

User User::from_json(const nlohmann::json& v) {
    // The numbers given to require() are positions in this list, so the list and the calls must
    // change together.
    rec::RecordView r(v, "struct User", {"created_at", "display_name", "id", "is_admin", "notes", "username"});
    User u;
    u.created_at = rec::read_text(r.require(0), "created_at");
    u.display_name = rec::read_text(r.require(1), "display_name");
    u.id = rec::read_i64(r.require(2), "id");
    u.is_admin = rec::read_bool(r.require(3), "is_admin");
    u.notes = rec::read_text(r.require(4), "notes");
    u.username = rec::read_text(r.require(5), "username");
    return u;
}

nlohmann::json User::to_json() const {
    return nlohmann::json{{"created_at", created_at}, {"display_name", display_name}, {"id", id},
                          {"is_admin", is_admin},     {"notes", notes},               {"username", username}};
}

UsersListOutput UsersListOutput::from_json(const nlohmann::json& v) {
    rec::RecordView r(v, "struct UsersListOutput", {"users"});
    const nlohmann::json& list = r.require(0);
    if (!list.is_array())
        throw openrpc::DecodeError("invalid type: " + rec::describe(list) + ", expected a sequence for field `users`");
    UsersListOutput out;
    out.users.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        try {
            out.users.push_back(User::from_json(list[i]));
        } catch (const openrpc::DecodeError& e) {
            // The place goes at the end: a second user without an id gives "missing field `id` in
            // users[1]".
            throw openrpc::DecodeError(std::string(e.what()) + " in users[" + std::to_string(i) + "]");
        }
    }
    return out;
}

}  // namespace mirn_proxy_sdk
