#pragma once
// Threads, one level deep: the roots of a ticket with their live reply counts, and the replies of
// one root with their attachments. Reading a thread needs the ticket's read rule.
#include <nlohmann/json.hpp>

#include <string>

struct AppState;

namespace handlers::thread {

using json = nlohmann::json;

json list(AppState& state, json params);
// The statement of thread.list (?1 = the ticket): root record and live reply count per row.
std::string list_statement();
json replies(AppState& state, json params);

}  // namespace handlers::thread
