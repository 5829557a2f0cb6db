#pragma once
// The records of the identity proxy's users.list.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace mirn_proxy_sdk {

// One person as the proxy lists it. Every field is required; types are exact.
struct User {
    std::string created_at;
    std::string display_name;
    int64_t id = 0;
    bool is_admin = false;
    std::string notes;
    std::string username;

    // Throws openrpc::DecodeError.
    static User from_json(const nlohmann::json& v);
    // The six members, keys in ascending order.
    nlohmann::json to_json() const;
};

// The parameters of users.list: no fields, written {}.
struct UsersListInput {
    nlohmann::ordered_json to_json() const { return nlohmann::ordered_json::object(); }
};

// The result of users.list; other members of the result object are skipped.
struct UsersListOutput {
    std::vector<User> users;

    // One bad user fails the whole result. Throws openrpc::DecodeError.
    static UsersListOutput from_json(const nlohmann::json& v);
};

}  // namespace mirn_proxy_sdk
