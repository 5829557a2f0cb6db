#pragma once
// The one record of shared server state, built once at start-up.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "db.hpp"
#include "fanout.hpp"
#include "identity.hpp"
#include "rate_limit.hpp"
#include "storage.hpp"

struct AppState {
    std::unique_ptr<db::Database> db;  // the writer thread and the read connections
    std::unique_ptr<storage::StorageBackend> storage;
    // The served OpenRPC document, written once: every rpc.discover and GET /openrpc.json answers it.
    std::string openrpc_text;
    rate_limit::RateLimiter rate_limiter;
    std::shared_ptr<fanout::EventBus> bus;
    identity::ProxyNameCache identity_cache;
    identity::PeerCache peer_cache;
    std::chrono::steady_clock::time_point started_at;
    std::atomic<uint64_t> rpc_calls_total{0};
    std::atomic<uint64_t> rpc_errors_total{0};
    std::atomic<uint64_t> rpc_latency_us_total{0};
    bool dev_mode = false;
    bool overlay_only = false;
    // Sign-in links issued per account: at most 3 in 15 minutes.
    rate_limit::WindowCap sign_in_links{3, std::chrono::minutes(15)};
    // Rows of the tables whose lists may be costly, counted up to a bound and kept for a second
    // (rpc::costly): by table, the count and when it was taken.
    struct KeptRows {
        std::mutex mu;
        std::map<std::string_view, std::pair<int64_t, std::chrono::steady_clock::time_point>> tables;
    } kept_rows;
    // Runs work after the answer has gone, one job at a time in the order given (sign-in mail).
    // Unset: the job runs at once on the calling thread. Set once at start-up, before any call.
    std::function<void(std::function<void()>)> run_later;

    AppState(std::unique_ptr<db::Database> db_, std::unique_ptr<storage::StorageBackend> storage_,
             nlohmann::json openrpc_doc_, rate_limit::RateLimiter limiter, std::shared_ptr<fanout::EventBus> bus_,
             std::chrono::steady_clock::time_point started, bool dev, bool overlay)
        : db(std::move(db_)),
          storage(std::move(storage_)),
          openrpc_text(openrpc_doc_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
          rate_limiter(std::move(limiter)),
          bus(std::move(bus_)),
          started_at(started),
          dev_mode(dev),
          overlay_only(overlay) {
        // Staged files go where the blobs are; moves a kill cut short are finished first.
        if (db && storage) {
            try {
                db->writer().attach_files(storage.get());
            } catch (const db::DbError& e) {
                throw errors::Error("Could not finish the file moves recorded in the database", {e.what()});
            }
        }
    }

    // The writer first: the jobs it still runs use the files and the bus.
    ~AppState() { db.reset(); }
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Adds to the latency sum, saturating instead of wrapping.
    void add_latency_us(uint64_t us) {
        uint64_t cur = rpc_latency_us_total.load();
        uint64_t next;
        do {
            next = cur > UINT64_MAX - us ? UINT64_MAX : cur + us;
        } while (!rpc_latency_us_total.compare_exchange_weak(cur, next));
    }
};

using AppStatePtr = std::shared_ptr<AppState>;
