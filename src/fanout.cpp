/*
 * Decides who should hear of an event and hands it to all subscribers through one shared ring of
 * envelopes. dispatch turns an audience into user ids and calls EventBus::send, which stores the
 * envelope at the next sequence number and wakes the waiting subscribers. Each Subscriber keeps
 * its own read position, so a slow one never holds up the sender: it is overtaken and then told
 * how many envelopes it missed. Bus and subscribers share a Core guarded by one mutex; handlers
 * are posted, and replaced envelopes freed, outside that lock. The JSON bytes are made once per
 * envelope and shared by its readers.
 */
#include "fanout.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "app_state.hpp"
#include "log.hpp"

namespace asio = boost::asio;

namespace fanout {
namespace {

constexpr std::string_view TARGET = "mirn_tavrin_server::fanout";

// Joins several lambdas into one callable by inheriting from each and exposing all their call
// operators. std::visit then picks the one that matches the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using ojson = nlohmann::ordered_json;

// An absent value is written as null, so the key stays in the JSON.
ojson opt_id(const std::optional<uint64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Runs the query with `id` as ?1 and keeps the first column of each row that holds an id.
std::vector<uint64_t> collect_ids(db::Connection& conn, std::string_view sql, uint64_t id) {
    auto st = conn.prepare(sql);
    st.bind_u64(1, id);
    std::vector<uint64_t> out;
    while (st.step()) {
        // Rows that hold no integer, or a negative one, name nobody.
        if (st.column_type(0) != SQLITE_INTEGER) continue;
        int64_t v = st.get_int64(0);
        if (v < 0) continue;
        out.push_back(static_cast<uint64_t>(v));
    }
    return out;
}

}  // namespace

// ---- events and envelopes ----

std::string_view UserEvent::type() const {
    // There is no catch-all lambda, so an alternative added to the variant does not compile until
    // it has a name here and fields in to_json.
    return std::visit(Overloaded{
                          [](const MessageCreated&) { return std::string_view("message.created"); },
                          [](const MessageUpdated&) { return std::string_view("message.updated"); },
                          [](const MessageDeleted&) { return std::string_view("message.deleted"); },
                          [](const MessagePinUpdated&) { return std::string_view("message.pin_updated"); },
                          [](const TypingStart&) { return std::string_view("typing.start"); },
                          [](const TypingStop&) { return std::string_view("typing.stop"); },
                          [](const PresenceUpdate&) { return std::string_view("presence.update"); },
                          [](const PresenceViewingChannel&) { return std::string_view("presence.viewing_channel"); },
                          [](const ReadUpdated&) { return std::string_view("read.updated"); },
                          [](const ChannelAdded&) { return std::string_view("channel.added"); },
                          [](const ChannelUpdated&) { return std::string_view("channel.updated"); },
                          [](const ChannelRemoved&) { return std::string_view("channel.removed"); },
                          [](const ChannelMemberLeft&) { return std::string_view("channel.member_left"); },
                          [](const ChannelArchived&) { return std::string_view("channel.archived"); },
                      },
                      value);
}

ojson UserEvent::to_json() const {
    ojson j = ojson::object();
    // Set first because ordered_json keeps insertion order, which puts "type" at the front of
    // every event.
    j["type"] = std::string(type());
    std::visit(Overloaded{
                   [&](const MessageCreated& e) { j["message"] = ojson(e.message); },
                   [&](const MessageUpdated& e) { j["message"] = ojson(e.message); },
                   [&](const MessageDeleted& e) {
                       j["message_id"] = e.message_id;
                       j["channel_id"] = e.channel_id;
                   },
                   [&](const MessagePinUpdated& e) {
                       j["message_id"] = e.message_id;
                       j["channel_id"] = e.channel_id;
                       j["pinned"] = e.pinned;
                   },
                   [&](const TypingStart& e) {
                       j["channel_id"] = e.channel_id;
                       j["user_id"] = e.user_id;
                       j["user_name"] = e.user_name;
                   },
                   [&](const TypingStop& e) {
                       j["channel_id"] = e.channel_id;
                       j["user_id"] = e.user_id;
                   },
                   [&](const PresenceUpdate& e) {
                       j["user_id"] = e.user_id;
                       j["status"] = e.status;
                       j["last_seen"] = opt_text(e.last_seen);
                       // Unlike last_seen, which becomes null, a missing status_text leaves its
                       // key out altogether.
                       if (e.status_text) j["status_text"] = *e.status_text;
                   },
                   [&](const PresenceViewingChannel& e) {
                       j["user_id"] = e.user_id;
                       j["channel_id"] = opt_id(e.channel_id);
                   },
                   [&](const ReadUpdated& e) {
                       j["user_id"] = e.user_id;
                       j["channel_id"] = e.channel_id;
                       j["last_read_msg"] = opt_id(e.last_read_msg);
                   },
                   [&](const ChannelAdded& e) { j["channel"] = ojson(e.channel); },
                   [&](const ChannelUpdated& e) { j["channel"] = ojson(e.channel); },
                   [&](const ChannelRemoved& e) { j["channel_id"] = e.channel_id; },
                   [&](const ChannelMemberLeft& e) {
                       j["channel_id"] = e.channel_id;
                       j["user_id"] = e.user_id;
                   },
                   [&](const ChannelArchived& e) {
                       j["channel_id"] = e.channel_id;
                       j["archived_at"] = e.archived_at;
                   },
               },
               value);
    return j;
}

ojson Envelope::to_json() const {
    ojson j = ojson::object();
    ojson ids = ojson::array();
    for (uint64_t id : recipients) ids.push_back(id);
    j["recipients"] = std::move(ids);
    j["event"] = event.to_json();
    return j;
}

// Invalid UTF-8 in user text is replaced, so it does not make the whole envelope fail.
std::string Envelope::serialize() const {
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The first caller serializes while others wait, and later calls reuse the result. The returned
// pointer refers to bytes inside this object, so the caller must keep the Published alive while
// using it. Exceptions are caught inside the lambda: one that escaped would leave the once_flag
// unset, and every reader would try again.
Published::Payload Published::payload() const {
    std::call_once(once_, [this] {
        try {
            bytes_ = envelope_.serialize();
            // The event writer puts a 32-bit length before the bytes; a larger size would be cut
            // short there and the client would lose its place in the stream.
            if (bytes_.size() > std::numeric_limits<uint32_t>::max()) {
                error_ = "envelope of " + std::to_string(bytes_.size()) + " bytes does not fit in a frame";
                // Swapping with a temporary gives the memory back, which clear() need not do.
                std::string().swap(bytes_);
            } else {
                ok_ = true;
            }
        } catch (const std::exception& e) {
            error_ = e.what();
            std::string().swap(bytes_);
        }
    });
    if (ok_) return {&bytes_, {}};
    return {nullptr, error_};
}

// ---- the bus ----

namespace detail {

// A subscriber's task waiting for the next send. The work guard keeps the task's executor from
// running out of work while it waits here.
struct Waiter {
    uint64_t id;
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor work;

    Waiter(uint64_t i, asio::any_completion_handler<void()> h, const asio::any_io_executor& ex)
        : id(i), handler(std::move(h)), work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}
    Waiter(Waiter&&) = default;
    // any_completion_handler's move assignment recurses without end in this Boost: never assign,
    // so no vector::erase either.
    Waiter& operator=(Waiter&&) = delete;
};

// State held jointly by the bus and its subscribers through shared_ptr, so a subscriber can still
// read what remains after the bus is gone. With capacity 4 and tail 6 the ring holds sequences 2
// to 5: 4 and 5 sit in slots 0 and 1, 2 and 3 in slots 2 and 3.
struct Core {
    explicit Core(size_t cap) : capacity(cap), slots(cap) {}

    const size_t capacity;
    mutable std::mutex mu;
    std::vector<PublishedPtr> slots;  // envelope with sequence s sits at s % capacity
    uint64_t tail = 0;                // sequence of the next envelope sent
    size_t subscribers = 0;
    uint64_t next_id = 0;
    bool closed = false;
    std::vector<Waiter> waiters;

    // Moves the waiter of subscriber `id`, when there is one, to `out`. Called with the lock held.
    void take_waiter(uint64_t id, std::vector<Waiter>& out) {
        // Looking first keeps the common case, a subscriber that is not waiting, free of any moves
        // or allocation.
        auto it = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.id == id; });
        if (it == waiters.end()) return;
        std::vector<Waiter> rest;
        rest.reserve(waiters.size() - 1);
        // The list is split into two new ones because a Waiter can be moved into place but not
        // assigned. The others keep their order.
        for (auto& w : waiters) (w.id == id ? out : rest).push_back(std::move(w));
        waiters.swap(rest);
    }

    // Lets the waiters' tasks go on; called without the lock.
    static void wake(std::vector<Waiter>& ws) {
        // Always queued, never run on the sender's stack.
        for (auto& w : ws) asio::post(w.work, [h = std::move(w.handler)]() mutable { std::move(h)(); });
        // The work guards go only after the handlers are queued, so the executor never sees a gap
        // without work.
        ws.clear();
    }
};

}  // namespace detail

EventBus::EventBus(size_t capacity) {
    // send and try_recv take sequence numbers modulo the capacity, which zero would make
    // undefined.
    if (capacity == 0) throw std::invalid_argument("event bus capacity must be at least 1");
    core_ = std::make_shared<detail::Core>(capacity);
}

EventBus::~EventBus() {
    std::vector<detail::Waiter> ws;
    {
        std::lock_guard l(core_->mu);
        // Set under the same lock that start_wait takes: a subscriber is either already in the
        // list and woken below, or sees closed and does not wait.
        core_->closed = true;
        ws.swap(core_->waiters);
    }
    detail::Core::wake(ws);
}

// Returns false when nobody is subscribed, and the envelope is then dropped.
bool EventBus::send(Envelope envelope) {
    auto& c = *core_;
    {
        std::lock_guard l(c.mu);
        // An early way out that saves the allocation when nobody listens.
        if (c.subscribers == 0) return false;
    }
    // Built outside the lock; whatever it replaces is freed outside it too.
    PublishedPtr item = std::make_shared<const Published>(std::move(envelope));
    std::vector<detail::Waiter> ws;
    {
        std::lock_guard l(c.mu);
        // Asked again because the last subscriber may have left between the two locks. Its
        // destructor emptied the ring, and storing now would keep an envelope nobody can read.
        if (c.subscribers == 0) return false;
        // After the swap item holds the envelope that was overwritten. With capacity 4 and tail 6,
        // sequence 6 takes slot 2 and pushes out sequence 2.
        item.swap(c.slots[c.tail % c.capacity]);
        ++c.tail;
        // Every waiter is taken, and a wake-up is good for one wait: a subscriber that finds
        // nothing more to read has to register again.
        ws.swap(c.waiters);
    }
    detail::Core::wake(ws);
    return true;
}

Subscriber EventBus::subscribe() {
    std::lock_guard l(core_->mu);
    ++core_->subscribers;
    // Reading starts at the current tail, so envelopes sent earlier are not delivered. The id ties
    // a waiter to this subscription even after the Subscriber object has moved.
    return Subscriber(core_, core_->next_id++, core_->tail);
}

// Needs no lock because the value is const after construction.
size_t EventBus::capacity() const { return core_->capacity; }

size_t EventBus::subscriber_count() const {
    std::lock_guard l(core_->mu);
    return core_->subscribers;
}

// The source is left with a null core_, which tells its destructor not to lower the subscriber
// count. A moved-from Subscriber must not be read from or waited on.
Subscriber::Subscriber(Subscriber&& o) noexcept : core_(std::move(o.core_)), id_(o.id_), next_(o.next_) {}

Subscriber& Subscriber::operator=(Subscriber&& o) noexcept {
    if (this != &o) {
        // Takes over the present subscription and ends it when this block closes, through the
        // usual destructor.
        Subscriber old(std::move(*this));
        core_ = std::move(o.core_);
        id_ = o.id_;
        next_ = o.next_;
    }
    return *this;
}

Subscriber::~Subscriber() {
    if (!core_) return;
    auto& c = *core_;
    std::vector<PublishedPtr> freed;
    std::vector<detail::Waiter> mine;
    {
        std::lock_guard l(c.mu);
        // A wait still pending is dropped, not completed, so its handler is never called by a
        // later send.
        c.take_waiter(id_, mine);
        // With nobody left, nothing is kept for whoever subscribes next.
        if (--c.subscribers == 0) {
            freed.swap(c.slots);
            // The swap left the ring empty, while send indexes it by capacity. tail is not reset,
            // so sequence numbers simply run on.
            c.slots.resize(c.capacity);
        }
    }
    // `mine` and `freed` are destroyed here, outside the lock.
}

std::optional<Received> Subscriber::try_recv() {
    auto& c = *core_;
    std::lock_guard l(c.mu);
    // next_ never passes tail, so the unsigned difference is the number unread. With capacity 4,
    // tail 10 and next_ 3, seven are unread and the oldest kept is 6: three are reported lost,
    // next_ becomes 6, and the following call returns that envelope.
    if (c.tail - next_ > c.capacity) {
        uint64_t oldest = c.tail - c.capacity;
        Received r{Received::Kind::Lagged, nullptr, oldest - next_};
        next_ = oldest;
        return r;
    }
    if (next_ == c.tail) {
        // Reached only when nothing is left to read, so envelopes sent before the close still
        // arrive first. Further calls keep answering Closed.
        if (c.closed) return Received{Received::Kind::Closed, nullptr, 0};
        return std::nullopt;
    }
    // Copies the shared pointer, which keeps the envelope alive after its slot has been
    // overwritten.
    Received r{Received::Kind::Envelope, c.slots[next_ % c.capacity], 0};
    ++next_;
    return r;
}

void Subscriber::start_wait(asio::any_completion_handler<void()> handler, const asio::any_io_executor& ex) {
    auto& c = *core_;
    // Fetched before the handler is moved away below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
        std::lock_guard l(c.mu);
        // Tested again under the lock: a send between an empty try_recv and this point found no
        // waiter to wake, and waiting now would sleep through it.
        if (next_ == c.tail && !c.closed) {
            c.waiters.emplace_back(id_, std::move(handler), ex);
            // A cancelled wait is woken early; a stale handler finds no waiter of ours and does nothing.
            if (slot.is_connected())
                slot.assign([weak = std::weak_ptr<detail::Core>(core_), id = id_](asio::cancellation_type) {
                    auto core = weak.lock();
                    if (!core) return;
                    std::vector<detail::Waiter> mine;
                    {
                        std::lock_guard l(core->mu);
                        core->take_waiter(id, mine);
                    }
                    detail::Core::wake(mine);
                });
            return;
        }
    }
    // There is already something to read, or the bus has closed. The handler is still posted, so
    // it does not run inside the call that started the wait.
    std::vector<detail::Waiter> ready;
    ready.emplace_back(id_, std::move(handler), ex);
    detail::Core::wake(ready);
}

asio::awaitable<Received> Subscriber::recv() {
    for (;;) {
        // A wake-up only means that something may have changed, so the loop looks again instead of
        // assuming an envelope.
        if (auto r = try_recv()) co_return std::move(*r);
        co_await async_wait(asio::use_awaitable);
        // A cancelled wait completes like a normal one, without an error, so the coroutine's own
        // state has to be asked. Throwing before the next try_recv means that a cancelled wait
        // takes no envelope with it.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// ---- dispatch and audiences ----

void dispatch(AppState& state, Audience audience, UserEvent event) {
    // Single users and given lists are used as they are; only a channel needs the database. The
    // audience is held by value, so its list can be moved out.
    std::vector<uint64_t> recipients;
    try {
        // Only a ticket's audience is read, on this thread's read connection: its statement is the cost.
        std::visit(Overloaded{
                       [&](Audience::User& a) { recipients.push_back(a.user_id); },
                       [&](Audience::Users& a) { recipients = std::move(a.user_ids); },
                       [&](Audience::Channel& a) { recipients = channel_members(*state.db->read(), a.channel_id); },
                   },
                   audience.value);
    } catch (const std::exception& e) {
        // The event is lost but the exception stops here, so a failed lookup does not fail the
        // caller.
        logging::error(TARGET, "fanout audience resolution failed; dropping event", {{"error", e.what()}});
        return;
    }
    if (recipients.empty() || !state.bus) return;
    // The result is ignored: without a subscriber the event is gone, and nothing is stored for
    // later.
    state.bus->send(Envelope{std::move(recipients), std::move(event)});
}

std::vector<uint64_t> channel_members(db::Connection& conn, uint64_t channel_id) {
    return collect_ids(conn, "SELECT user_id FROM channel_members WHERE channel_id = ?1", channel_id);
}

std::vector<uint64_t> presence_audience(db::Connection& conn, uint64_t user_id) {
    // Joins the table to itself to find everyone who shares a workspace with the user. DISTINCT
    // lists a person once even when two workspaces are shared. The user is in the result too, and
    // someone without a workspace gets an empty list.
    return collect_ids(conn,
                       "SELECT DISTINCT other.user_id FROM workspace_members AS me JOIN workspace_members AS other "
                       "ON other.workspace_id = me.workspace_id WHERE me.user_id = ?1",
                       user_id);
}

bool in_presence_audience(db::Connection& conn, uint64_t user_id, uint64_t other) {
    auto st = conn.prepare(
        "SELECT 1 FROM workspace_members AS me JOIN workspace_members AS other "
        "ON other.workspace_id = me.workspace_id WHERE me.user_id = ?1 AND other.user_id = ?2 LIMIT 1");
    st.bind_u64(1, user_id);
    st.bind_u64(2, other);
    // One row is enough to prove a shared workspace, so the whole audience is never built. The
    // join must match the one in presence_audience, or the two would disagree.
    return st.step();
}

}  // namespace fanout
