#pragma once
// User events, their envelopes, audiences, the event bus and the dispatch into it.
//
// The bus is a bounded broadcast: every subscriber gets every envelope sent after it subscribed,
// in send order; the last `capacity` envelopes are kept, and a subscriber that falls further
// behind skips the oldest ones and is told how many. Sending never waits and, with nobody
// subscribed, discards the envelope.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "db.hpp"

struct AppState;

namespace fanout {

// One change told to the user-interface clients. Written as a JSON object whose first key is
// "type", then the variant's fields in their declared order.
struct UserEvent {
    struct MessageCreated {
        nlohmann::json message;
    };
    struct MessageUpdated {
        nlohmann::json message;
    };
    struct MessageDeleted {
        uint64_t message_id;
        uint64_t channel_id;
    };
    struct MessagePinUpdated {
        uint64_t message_id;
        uint64_t channel_id;
        bool pinned;
    };
    struct TypingStart {
        uint64_t channel_id;
        uint64_t user_id;
        std::string user_name;
    };
    struct TypingStop {
        uint64_t channel_id;
        uint64_t user_id;
    };
    struct PresenceUpdate {
        uint64_t user_id;
        std::string status;
        std::optional<std::string> last_seen;    // null when absent
        std::optional<std::string> status_text;  // key left out when absent
    };
    struct PresenceViewingChannel {
        uint64_t user_id;
        std::optional<uint64_t> channel_id;
    };
    struct ReadUpdated {
        uint64_t user_id;
        uint64_t channel_id;
        std::optional<uint64_t> last_read_msg;
    };
    struct ChannelAdded {
        nlohmann::json channel;
    };
    struct ChannelUpdated {
        nlohmann::json channel;
    };
    struct ChannelRemoved {
        uint64_t channel_id;
    };
    struct ChannelMemberLeft {
        uint64_t channel_id;
        uint64_t user_id;
    };
    struct ChannelArchived {
        uint64_t channel_id;
        std::string archived_at;
    };

    using Variant = std::variant<MessageCreated, MessageUpdated, MessageDeleted, MessagePinUpdated, TypingStart,
                                 TypingStop, PresenceUpdate, PresenceViewingChannel, ReadUpdated, ChannelAdded,
                                 ChannelUpdated, ChannelRemoved, ChannelMemberLeft, ChannelArchived>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, UserEvent>)
    UserEvent(T&& v) : value(std::forward<T>(v)) {}

    // The event type text, e.g. "message.created".
    std::string_view type() const;
    nlohmann::ordered_json to_json() const;
};

// Recipients, then the event. Written compact as {"recipients":[...],"event":{...}}.
struct Envelope {
    std::vector<uint64_t> recipients;
    UserEvent event;

    nlohmann::ordered_json to_json() const;
    // Compact JSON text; invalid UTF-8 in texts becomes U+FFFD.
    std::string serialize() const;
};

// Who gets an event: one user, an explicit list (order and repeats kept), or every member of a
// ticket at the moment of dispatch.
struct Audience {
    struct User {
        uint64_t user_id;
    };
    struct Users {
        std::vector<uint64_t> user_ids;
    };
    struct Channel {
        uint64_t channel_id;
    };

    using Variant = std::variant<User, Users, Channel>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Audience>)
    Audience(T&& v) : value(std::forward<T>(v)) {}
};

// An envelope as it sits on the bus, shared by every subscriber. Its JSON is written once, by the
// first subscriber that asks, and the same bytes serve all the others.
class Published {
public:
    explicit Published(Envelope e) : envelope_(std::move(e)) {}
    const Envelope& envelope() const { return envelope_; }

    struct Payload {
        const std::string* bytes = nullptr;  // the JSON, when it could be written
        std::string error;                   // why not, otherwise
    };
    // Thread-safe; every caller sees the same outcome.
    Payload payload() const;

private:
    Envelope envelope_;
    mutable std::once_flag once_;
    mutable std::string bytes_;
    mutable std::string error_;
    mutable bool ok_ = false;
};

using PublishedPtr = std::shared_ptr<const Published>;

// What a subscriber receives next.
struct Received {
    enum class Kind { Envelope, Lagged, Closed };
    Kind kind = Kind::Closed;
    PublishedPtr envelope;  // Kind::Envelope
    uint64_t dropped = 0;   // Kind::Lagged: envelopes lost; the next one is the oldest still kept
};

namespace detail {
struct Core;
}

// The receiving side of one subscriber. Not shareable between tasks; one reader at a time.
class Subscriber {
public:
    Subscriber(Subscriber&&) noexcept;
    Subscriber& operator=(Subscriber&&) noexcept;
    Subscriber(const Subscriber&) = delete;
    ~Subscriber();

    // Without waiting: the next envelope, a lag report, Closed, or nullopt when nothing is ready.
    std::optional<Received> try_recv();

    // Completes (with no value) once try_recv would return something, or early when the wait is
    // cancelled through the handler's cancellation slot (on the executor that started the wait).
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                start_wait(boost::asio::any_completion_handler<void()>(std::move(handler)), ex);
            },
            token);
    }

    // Waits for the next envelope, lag report or Closed; a cancelled wait throws
    // boost::system::system_error with operation_aborted.
    boost::asio::awaitable<Received> recv();

private:
    friend class EventBus;
    explicit Subscriber(std::shared_ptr<detail::Core> core, uint64_t id, uint64_t next)
        : core_(std::move(core)), id_(id), next_(next) {}
    void start_wait(boost::asio::any_completion_handler<void()> handler, const boost::asio::any_io_executor& ex);

    std::shared_ptr<detail::Core> core_;
    uint64_t id_ = 0;
    uint64_t next_ = 0;  // sequence number of the next envelope this subscriber wants
};

// The sending side. Shared by std::shared_ptr (the application state and the events accept loop
// hold one each); when the last owner goes, the bus closes and waiting subscribers see Closed.
class EventBus {
public:
    explicit EventBus(size_t capacity);
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Never waits. False, with the envelope discarded, when nobody is subscribed.
    bool send(Envelope envelope);
    // A new receiving side that gets every envelope sent from now on.
    Subscriber subscribe();

    size_t capacity() const;
    size_t subscriber_count() const;

private:
    std::shared_ptr<detail::Core> core_;
};

// Resolves the audience from the committed state (a read of its own, outside any job; inside one
// it would read the job's own uncommitted writes) and puts one
// envelope on the bus. Empty audiences, failed look-ups and sends with nobody listening lose the
// event; the caller is not told.
void dispatch(AppState& state, Audience audience, UserEvent event);

// Members of a ticket, in the order the database returns them. Throws db::DbError.
std::vector<uint64_t> channel_members(db::Connection& conn, uint64_t channel_id);
// Everyone sharing at least one workspace with the user (the user included when it has any).
// On the connection given (a job's, or a read's). Throws db::DbError.
std::vector<uint64_t> presence_audience(db::Connection& conn, uint64_t user_id);
// Whether `other` is in presence_audience(user_id), asked for that one user: no list is built.
// Throws db::DbError.
bool in_presence_audience(db::Connection& conn, uint64_t user_id, uint64_t other);

}  // namespace fanout
