#include "rpc.hpp"

#include <string_view>
#include <unordered_map>

#include "rpc_error.hpp"
// Handler modules (each adds its include here).

namespace rpc {
namespace {

using json = nlohmann::json;

struct Ctx {
    AppState& state;
    const std::optional<identity::CallerIdentity>& caller;
    const std::optional<identity::Ipv6>& peer;
};

using Fn = json (*)(const Ctx&, json&&);

struct Row {
    std::string_view name;
    Fn fn;
};

// A handler of the common shape f(state, params).
#define PLAIN(f) [](const Ctx& c, json&& p) -> json { return f(c.state, std::move(p)); }

// The dispatch table: the one place where a method name meets its handler.
// Names without a built handler are absent and answer method-not-found.
const Row TABLE[] = {
    // ---- built-in methods ----
    // ---- directory and access ----
    // ---- conversations ----
    // ---- documents and attachments ----
    {"", nullptr},  // sentinel, never matched
};

#undef PLAIN

const std::unordered_map<std::string_view, Fn>& index() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, Fn>();
        for (const auto& row : TABLE)
            if (row.fn) m->emplace(row.name, row.fn);
        return m;
    }();
    return *map;
}

}  // namespace

json dispatch(const std::string& method, json params, AppState& state,
              const std::optional<identity::CallerIdentity>& caller, const std::optional<identity::Ipv6>& peer_addr) {
    const auto& idx = index();
    auto it = idx.find(std::string_view(method));
    if (it == idx.end()) throw RpcError::method_not_found(method);
    Ctx ctx{state, caller, peer_addr};
    return it->second(ctx, std::move(params));
}

std::vector<std::string> method_names() {
    std::vector<std::string> out;
    for (const auto& row : TABLE)
        if (row.fn) out.emplace_back(row.name);
    return out;
}

}  // namespace rpc
