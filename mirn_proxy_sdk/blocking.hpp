#pragma once
// Synchronous users.list for handler code: the call runs on a private io_context on the calling
// thread, bounded by a deadline. Never posted to a shared pool (a waiting pool thread could be
// the one the call needs). At most MAX_BLOCKING_CALLS calls wait at once in the whole process, so
// a proxy that hangs holds only that many of the caller's threads; the calls beyond it fail at
// once.
#include <chrono>
#include <string>
#include <vector>

#include "mirn_proxy_sdk/types.hpp"

namespace mirn_proxy_sdk {

inline constexpr int MAX_BLOCKING_CALLS = 8;

struct BlockingUsersList {
    enum class Status {
        Ok,           // users holds the proxy's answer
        Failed,       // error holds the OpenRpcError's text form
        TimedOut,     // the deadline passed first; the call was abandoned
        NoScheduler,  // the private io_context could not be built; error holds the system's text
        Busy,         // MAX_BLOCKING_CALLS calls were already waiting; nothing was sent, error says so
    };
    Status status = Status::Failed;
    std::vector<User> users;
    std::string error;
};

// connect_default, then users_list, both within `limit` measured from now.
BlockingUsersList users_list_blocking(std::chrono::steady_clock::duration limit);

}  // namespace mirn_proxy_sdk
