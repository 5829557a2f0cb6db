#include "handlers/auth.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app_state.hpp"
#include "db.hpp"
#include "error.hpp"
#include "fsutil.hpp"
#include "handlers/handlers.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "rpc_error.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace handlers::auth {
namespace {

constexpr std::string_view TARGET = "mirn_tavrin_server::handlers::auth";
constexpr const char* REFUSAL = "invalid or expired magic-link token";
// How long the job of a request waits for its answer to go out.
constexpr std::chrono::milliseconds ANSWER_FIRST{1};

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string base64url(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

void random_bytes(unsigned char* out, size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw RpcError::internal("random source failed");
}

std::string new_token() {
    unsigned char raw[32];
    random_bytes(raw, sizeof raw);
    std::string token = base64url(raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    return token;
}

// The text of `params.key` when it is a string, else nothing.
std::optional<std::string> string_param(const json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Header text without line breaks or other control characters.
std::string header_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

// Writes the sign-in message as one file in the outbox: the folder is private to the server's
// account; the file is staged in the files directory's staging folder and renamed in, so a reader
// never sees half a message and an issued code survives a power cut.
void deliver(const std::string& address, uint64_t user_id, const std::string& token, int64_t issued_at,
             int64_t expires_at) {
    std::string dir = outbox_dir().string();
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int e = errno;
        struct stat st{};
        if (e != EEXIST || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw errors::os_error(e);
        if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw errors::os_error(errno);
    } else if (int e = fsutil::sync_dir(outbox_dir().parent_path().string()); e != 0) {
        throw errors::os_error(e);
    }
    unsigned char rnd[8];
    random_bytes(rnd, sizeof rnd);
    std::string suffix;
    static const char* HEX = "0123456789abcdef";
    for (unsigned char b : rnd) {
        suffix += HEX[b >> 4];
        suffix += HEX[b & 15];
    }
    std::string name = "magic-link-" + std::to_string(issued_at) + "-" + std::to_string(user_id) + "-" + suffix + ".eml";
    std::string final_path = dir + "/" + name;

    std::string to = header_safe(address);
    std::string body = "To: " + to + "\r\n" +
                       "Subject: Your Mirn Tavrin sign-in code\r\n" +
                       "Date: " + fsutil::utc_text(issued_at, "%a, %d %b %Y %H:%M:%S +0000") + "\r\n" +
                       "X-Mirn-User-Id: " + std::to_string(user_id) + "\r\n" +
                       "X-Mirn-Expires-At: " + std::to_string(expires_at) + "\r\n" +
                       "Content-Type: text/plain; charset=utf-8\r\n" +
                       "\r\n" +
                       "Your sign-in code for Mirn Tavrin:\r\n" +
                       "\r\n" +
                       "    " + token + "\r\n" +
                       "\r\n" +
                       "Redeem it with auth.consume_magic_link before " + fsutil::utc_text(expires_at, "%Y-%m-%d %H:%M:%S") +
                       " UTC. It works once.\r\n" +
                       "If you did not ask to sign in, ignore this message.\r\n";

    try {
        const char* home = std::getenv("HOME");
        fsutil::write_file_atomic(final_path, body, 0600, storage::staging_dir(storage::files_root(home ? home : "")));
    } catch (...) {
        OPENSSL_cleanse(body.data(), body.size());
        throw;
    }
    OPENSSL_cleanse(body.data(), body.size());
}

}  // namespace

std::filesystem::path outbox_dir() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / "mirn/var/data/mirn_tavrin/outbox";
}

std::string hash_token(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return base64url(digest, sizeof digest);
}

namespace {

// The database's own text of a write that with_write turned into an internal error.
std::string database_text(const RpcError& e) {
    const auto& causes = e.cause().causes;
    return causes.empty() ? e.cause().chain_text() : causes.back();
}

// Stores the token's hash on the account and delivers the message. Runs after the answer: an
// unknown address does none of this, and the answer must not take longer for a known one.
void issue_link(AppState& state, uint64_t user_id, const std::string& email, const std::string& address,
                std::string token, int64_t issued_at, int64_t expires_at) {
    try {
        const std::string hash = hash_token(token);
        try {
            // Returns once the token is durable: only then does the link go out.
            with_write(state, "auth: magic-link store", [&](db::Connection& c) {
                c.prepare("UPDATE users SET magic_token_hash = ?1, magic_token_expires_at = ?2 WHERE id = ?3")
                    .bind(1, hash)
                    .bind(2, expires_at)
                    .bind_u64(3, user_id)
                    .run();
            });
        } catch (const RpcError& e) {
            logging::error(TARGET, "auth: magic-link not stored",
                           {{"email", email}, {"user_id", std::to_string(user_id)}, {"error", database_text(e)}});
            OPENSSL_cleanse(token.data(), token.size());
            return;
        }
        // The token itself goes only to the outbox, never to the log.
        logging::info(TARGET, "auth: magic-link issued (token delivered to the outbox, not logged)",
                      {{"email", email}, {"user_id", std::to_string(user_id)}, {"expires_at", std::to_string(expires_at)}});
        deliver(address, user_id, token, issued_at, expires_at);
    } catch (const errors::Error& e) {
        logging::warn(TARGET, "auth: magic-link delivery failed",
                      {{"email", email}, {"user_id", std::to_string(user_id)}, {"error", e.message}});
    } catch (const std::exception& e) {
        logging::error(TARGET, "auth: magic-link not issued", {{"email", email}, {"error", e.what()}});
    }
    OPENSSL_cleanse(token.data(), token.size());
}

}  // namespace

json request_magic_link(AppState& state, json params) {
    auto raw = string_param(params, "email");
    std::string email = raw ? std::string(validation::trim(*raw)) : std::string();
    if (email.empty()) throw RpcError::invalid_field("email required", "email", "missing");
    if (validation::email_syntax_error(email))
        throw RpcError::invalid_field("email is not a valid address", "email", "invalid_format");

    // Every well-formed request draws a token, so an unknown address costs what a known one does.
    std::string token = new_token();
    const int64_t now = unix_now();
    const int64_t expires_at = now + TOKEN_LIFETIME_SECS;
    const json answer = {{"expires_at", expires_at}, {"token_logged", false}};

    // A pure read on a connection of its own: it never waits behind the writer, where the job
    // of an earlier request for a known address may be storing its link.
    uint64_t user_id = 0;  // nobody: row ids start at 1
    std::string address;
    try {
        auto r = state.db->read();
        user_id = identity::resolve_name(*r, email).value_or(0);
        if (user_id) {
            auto st = r->prepare("SELECT email FROM users WHERE id = ?1");
            st.bind_u64(1, user_id);
            std::optional<std::string> stored;
            try {
                if (st.step()) stored = st.get_opt_text(0);
            } catch (const db::DbError&) {
            }
            address = stored && !stored->empty() ? *stored : email;
        }
    } catch (const db::DbError&) {
        user_id = 0;  // a failed lookup answers like an unknown address
    }

    // Past the cap nothing is issued, so the last link sent stays the one that works. Every
    // well-formed request leaves one job, which does the rest (also its log line) after the answer,
    // so the answer costs the same whether or not the address names an account.
    const bool issue = user_id && state.sign_in_links.take(user_id);
    if (!issue) OPENSSL_cleanse(token.data(), token.size());  // never sent: gone at once
    auto job = [&state, issue, id = user_id, email, address, token = std::move(token), now, expires_at]() mutable {
        if (issue) return issue_link(state, id, email, address, std::move(token), now, expires_at);
        if (!id)
            logging::info(TARGET,
                          "auth: magic-link requested for unknown email (response shape unchanged to prevent "
                          "enumeration)",
                          {{"email", email}});
        else
            logging::info(TARGET, "auth: magic-link not issued: 3 links in 15 minutes already",
                          {{"email", email}, {"user_id", std::to_string(id)}});
    };
    if (!state.run_later) {
        job();
        return answer;
    }
    state.run_later([job = std::move(job)]() mutable {
        // The answer is on its way out when this starts: it goes first, so that the work of a known
        // address (a commit, a file) never runs beside it and every answer costs the same.
        std::this_thread::sleep_for(ANSWER_FIRST);
        job();
    });
    return answer;
}

json consume_magic_link(AppState& state, json params, const std::optional<identity::Ipv6>& peer_addr) {
    auto raw = string_param(params, "token");
    std::string token = raw ? std::string(validation::trim(*raw)) : std::string();
    if (token.empty()) throw RpcError::invalid_field("token required", "token", "missing");

    std::string hash = hash_token(token);
    int64_t now = unix_now();

    // A refusal thrown inside the job would undo its writes: an expired token's clearing must stay,
    // so that refusal is thrown after the job.
    enum class Outcome { Expired, Consumed };
    uint64_t user_id = 0;
    std::optional<std::string> role;
    const Outcome outcome = with_write(state, "auth.consume_magic_link", [&](db::Job& job) {
        db::Connection& c = job.conn();
        std::string stored_hash;
        std::optional<int64_t> expires_at;
        try {
            auto st = c.prepare(
                "SELECT id, role, magic_token_hash, magic_token_expires_at FROM users WHERE magic_token_hash = ?1");
            st.bind(1, hash);
            if (!st.step()) throw RpcError::permission_denied(REFUSAL);
            user_id = st.get_u64(0);
            role = st.get_opt_text(1);
            stored_hash = st.get_text(2);
            expires_at = st.get_opt_int64(3);
        } catch (const db::DbError&) {
            throw RpcError::permission_denied(REFUSAL);
        }

        if (stored_hash.size() != hash.size() || CRYPTO_memcmp(stored_hash.data(), hash.data(), hash.size()) != 0)
            throw RpcError::permission_denied(REFUSAL);

        // A token is still good in the second of its expiry; one without an expiry is never good.
        if (!expires_at || *expires_at < now) {
            try {
                c.prepare("UPDATE users SET magic_token_hash = NULL, magic_token_expires_at = NULL WHERE id = ?1")
                    .bind_u64(1, user_id)
                    .run();
            } catch (const db::DbError& e) {
                throw RpcError::internal(std::string(e.what()));
            }
            return Outcome::Expired;
        }

        try {
            c.prepare(
                 "UPDATE users SET magic_token_hash = NULL, magic_token_expires_at = NULL, email_verified_at = ?1 "
                 "WHERE id = ?2")
                .bind(1, now)
                .bind_u64(2, user_id)
                .run();
            if (peer_addr) identity::write_device_binding(c, *peer_addr, user_id, now);
        } catch (const db::DbError& e) {
            throw RpcError::internal(std::string(e.what()));
        }
        // The next call from this device is resolved afresh from the committed binding.
        if (peer_addr) job.after_commit([&state, addr = *peer_addr] { state.peer_cache.remove(addr); });
        return Outcome::Consumed;
    });
    // The spent token stays cleared although the call is refused.
    if (outcome == Outcome::Expired) throw RpcError::permission_denied(REFUSAL);

    return json{{"email_verified", true}, {"role", role ? json(*role) : json(nullptr)}, {"user_id", user_id}};
}

json whoami(const std::optional<identity::CallerIdentity>& caller) {
    if (!caller)
        return json{{"authenticated", false}, {"device_addr", nullptr}, {"role", nullptr}, {"user_id", nullptr}};
    return json{{"authenticated", true},
                {"device_addr", caller->device_addr ? json(netaddr::format_ipv6(*caller->device_addr)) : json(nullptr)},
                {"role", identity::role_text(caller->role)},
                {"user_id", caller->user_id}};
}

}  // namespace handlers::auth
