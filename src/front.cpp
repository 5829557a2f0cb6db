// Placeholder until the JSON-RPC front lands.
#include "front.hpp"

namespace front {
nlohmann::json http_rpc(AppState&, const http::PeerAddr&, const http::Request&, nlohmann::json body) {
    nlohmann::json id = body.is_object() && body.contains("id") ? body["id"] : nlohmann::json();
    return RpcError::method_not_found("").into_response(id);
}
}  // namespace front
