#pragma once
// Synchronous users.list for handler code: the call runs on a private io_context on the calling
// thread, bounded by a deadline. Never posted to a shared pool (a waiting pool thread could be
// the one the call needs). How many calls may wait at once is the caller's to cap.
#include <chrono>
#include <string>
#include <vector>

#include "mirn_proxy_sdk/types.hpp"

namespace mirn_proxy_sdk {

struct BlockingUsersList {
    enum class Status {
        Ok,           // users holds the proxy's answer
        Failed,       // error holds the OpenRpcError's text form
        TimedOut,     // the deadline passed first; the call was abandoned
        NoScheduler,  // the private io_context could not be built; error holds the system's text
    };
    Status status = Status::Failed;
    std::vector<User> users;
    std::string error;
};

// connect_default, then users_list, both within `limit` measured from now.
BlockingUsersList users_list_blocking(std::chrono::steady_clock::duration limit);

}  // namespace mirn_proxy_sdk
