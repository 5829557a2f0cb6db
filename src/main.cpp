// Entry point: command line, start-up in its fixed order, then the RPC socket's accept loop forever.
#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "db.hpp"
#include "dev_seed.hpp"
#include "error.hpp"
#include "events.hpp"
#include "fanout.hpp"
#include "fsutil.hpp"
#include "handlers/attachment.hpp"
#include "handlers/federation.hpp"
#include "handlers/permissions.hpp"
#include "http.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "rate_limit.hpp"
#include "routes.hpp"
#include "storage.hpp"
#include "validation.hpp"
#include "writer.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* NAME = "mirn_tavrin";
constexpr const char* VERSION = "0.5.0";
constexpr const char* DESCRIPTION = "Mirn Tavrin — peer-to-peer support and ticketing platform server";

// ---- command line ---------------------------------------------------------------------------

struct CliArgs {
    std::string auth_mode = "proxy";
    bool seed_dev_users = false;
    std::optional<std::string> lorimesh_bind;
    std::optional<std::string> read_timeout_ms;
    std::optional<std::string> max_connections_per_peer;
    std::optional<std::string> max_connections;
    std::optional<std::string> stall_timeout_ms;
    std::optional<std::string> proxy_timeout_ms;
    std::optional<std::string> max_pending_writes;
};

const std::string AUTH_MODE_HELP =
    "Authentication mode. `proxy` requires `X-Mirn-User` (fail-closed, production default); `dev` allows "
    "unauthenticated requests (user picker fallback — NEVER use in production)";

const std::string SEED_HELP =
    std::string("Seed dev-mode fixture data on a FRESH database: 4 users (") + dev_seed::SEED_FIRST_NAMES +
    "), one \"General\" workspace, one `#general` channel with all 4 users added as members. No-op when the users "
    "table is already populated (so restarts don't clobber existing state). Rejected under `--auth-mode=proxy` — "
    "seed data in a proxy-auth deployment would clash with real mirn_proxy-injected identities and leave ghost rows";

const std::string SEED_LONG_EXTRA =
    "Meant for local development: start once with `--auth-mode dev --seed-dev-users` on an empty HOME and the "
    "user interface has people, a workspace and a ticket to work with. The flag may stay on across restarts.";

const std::string BIND_HELP =
    "Phase 4: bind a TCP listener for lorimesh IPv6 transport. The server extracts `peer.ip()` from each accepted "
    "connection and uses it (D-04) as the device-identity layer, looking up `device_bindings.user_id` to resolve "
    "the caller. The address is cryptographically attested by the lorimesh daemon (D-05) — no userspace HMAC "
    "required";

const std::vector<std::string> BIND_LONG_EXTRA = {
    "ADDR is a socket address with the IPv6 address in square brackets (for example `[fd00::1]:7443`; an IPv4 "
    "address such as `127.0.0.1:7443` is taken as well), or `auto:` followed by a port (for example `auto:7443`), "
    "which listens IPv6-only on every address of the host. Port 0 lets the system pick an ephemeral port; the bound "
    "address is then written to `tcp.addr` in the socket directory for other local programs to discover.",
    "Without this option the server listens on its Unix sockets only.",
    "A later automatic mode is to ask the lorimesh daemon for the host's overlay address instead of listening on "
    "every address.",
};

const std::string READ_TIMEOUT_HELP =
    "Longest time in milliseconds one read may take before it is stopped and its call answered with an error "
    "(1 to 3600000)";

const std::string READ_TIMEOUT_LONG_EXTRA =
    "Every read statement of a call is bounded by it, and a call whose client has closed its connection stops its "
    "reads at once. No ordinary read comes near the default.";

const std::string PER_PEER_HELP = "Most TCP connections one peer address may hold open at once";
const std::string PER_PEER_LONG_EXTRA =
    "A connection past it takes the place of the peer's connection that has been idle longest, or is closed as soon "
    "as it is accepted when none is idle.";
const std::string MAX_CONN_HELP = "Most connections open at once, rpc.sock's and events.sock's included";
const std::string MAX_CONN_LONG_EXTRA =
    "A connection past it takes the place of the connection that has been idle longest, or is closed as soon as it "
    "is accepted when none is idle. An eighth of them are events.sock's subscribers and another eighth is kept for "
    "rpc.sock alone, which may take TCP's places too; the descriptors above them are for the server's own files. A "
    "value above what the open file limit allows is lowered to it.";
const std::string MAX_CONN_DEFAULT = "what the open file limit leaves beside the server's own files";
const std::string STALL_HELP =
    "Longest time in milliseconds a request's header may take from its first byte, its body may go without a "
    "byte, or a client may go without taking a byte of its answer, before its connection is dropped (1 to 3600000)";
const std::string STALL_LONG_EXTRA =
    "A new TCP connection must send the first byte of its request within it too. Idle connections between "
    "requests are kept however long.";
const std::string PROXY_TIMEOUT_HELP =
    "Longest time in milliseconds one look-up on the identity proxy may take, from its start to the whole answer "
    "(1 to 3600000)";
const std::string PENDING_WRITES_HELP = "Most writing calls waiting or running at once (1 to " +
                                        std::to_string(db::Writer::QUEUE_LIMIT) + ")";
const std::string PENDING_WRITES_LONG_EXTRA =
    "One more is answered at once with a rate-limit error naming when to try again, instead of waiting behind "
    "the others.";

constexpr uint64_t LONGEST_MS = 3600000;

std::string short_help() {
    std::string h = std::string(DESCRIPTION) + "\n\nUsage: " + NAME + " [OPTIONS]\n\nOptions:\n";
    h += "      --auth-mode <MODE>      " + AUTH_MODE_HELP + " [env: SARVEL_AUTH_MODE] [default: proxy]\n";
    h += "      --seed-dev-users        " + SEED_HELP + "\n";
    h += "      --lorimesh-bind <ADDR>  " + BIND_HELP + " [env: MIRN_TAVRIN_LORIMESH_BIND]\n";
    h += "      --read-timeout-ms <MS>  " + READ_TIMEOUT_HELP + " [env: MIRN_TAVRIN_READ_TIMEOUT_MS] [default: " +
         std::to_string(db::DEFAULT_READ_TIME_LIMIT.count()) + "]\n";
    h += "      --max-connections-per-peer <N>  " + PER_PEER_HELP +
         " [env: MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER] [default: " + std::to_string(http::DEFAULT_PER_PEER) + "]\n";
    h += "      --max-connections <N>   " + MAX_CONN_HELP + " [env: MIRN_TAVRIN_MAX_CONNECTIONS] [default: " +
         MAX_CONN_DEFAULT + "]\n";
    h += "      --stall-timeout-ms <MS> " + STALL_HELP + " [env: MIRN_TAVRIN_STALL_TIMEOUT_MS] [default: " +
         std::to_string(http::STALL_TIMEOUT.count()) + "]\n";
    h += "      --proxy-timeout-ms <MS> " + PROXY_TIMEOUT_HELP + " [env: MIRN_TAVRIN_PROXY_TIMEOUT_MS] [default: " +
         std::to_string(handlers::PROXY_TIMEOUT.count()) + "]\n";
    h += "      --max-pending-writes <N>  " + PENDING_WRITES_HELP + " [env: MIRN_TAVRIN_MAX_PENDING_WRITES] [default: " +
         std::to_string(routes::WRITE_LIMIT) + "]\n";
    h += "  -h, --help                  Print help (see more with '--help')\n";
    h += "  -V, --version               Print version\n";
    return h;
}

std::string long_help() {
    const std::string in = "          ";
    std::string h = std::string(DESCRIPTION) + "\n\nUsage: " + NAME + " [OPTIONS]\n\nOptions:\n";
    h += "      --auth-mode <MODE>\n" + in + AUTH_MODE_HELP + "\n\n" + in + "[env: SARVEL_AUTH_MODE]\n" + in +
         "[default: proxy]\n\n";
    h += "      --seed-dev-users\n" + in + SEED_HELP + ".\n\n" + in + SEED_LONG_EXTRA + "\n\n";
    h += "      --lorimesh-bind <ADDR>\n" + in + BIND_HELP + ".\n";
    for (const auto& p : BIND_LONG_EXTRA) h += "\n" + in + p + "\n";
    h += "\n" + in + "[env: MIRN_TAVRIN_LORIMESH_BIND]\n\n";
    h += "      --read-timeout-ms <MS>\n" + in + READ_TIMEOUT_HELP + ".\n\n" + in + READ_TIMEOUT_LONG_EXTRA + "\n\n" +
         in + "[env: MIRN_TAVRIN_READ_TIMEOUT_MS]\n" + in + "[default: " +
         std::to_string(db::DEFAULT_READ_TIME_LIMIT.count()) + "]\n\n";
    h += "      --max-connections-per-peer <N>\n" + in + PER_PEER_HELP + ".\n\n" + in + PER_PEER_LONG_EXTRA + "\n\n" + in +
         "[env: MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER]\n" + in + "[default: " + std::to_string(http::DEFAULT_PER_PEER) +
         "]\n\n";
    h += "      --max-connections <N>\n" + in + MAX_CONN_HELP + ".\n\n" + in + MAX_CONN_LONG_EXTRA + "\n\n" + in +
         "[env: MIRN_TAVRIN_MAX_CONNECTIONS]\n" + in + "[default: " + MAX_CONN_DEFAULT + "]\n\n";
    h += "      --stall-timeout-ms <MS>\n" + in + STALL_HELP + ".\n\n" + in + STALL_LONG_EXTRA + "\n\n" + in +
         "[env: MIRN_TAVRIN_STALL_TIMEOUT_MS]\n" + in + "[default: " + std::to_string(http::STALL_TIMEOUT.count()) +
         "]\n\n";
    h += "      --proxy-timeout-ms <MS>\n" + in + PROXY_TIMEOUT_HELP + ".\n\n" + in +
         "[env: MIRN_TAVRIN_PROXY_TIMEOUT_MS]\n" + in + "[default: " + std::to_string(handlers::PROXY_TIMEOUT.count()) +
         "]\n\n";
    h += "      --max-pending-writes <N>\n" + in + PENDING_WRITES_HELP + ".\n\n" + in + PENDING_WRITES_LONG_EXTRA +
         "\n\n" + in + "[env: MIRN_TAVRIN_MAX_PENDING_WRITES]\n" + in + "[default: " +
         std::to_string(routes::WRITE_LIMIT) + "]\n\n";
    h += "  -h, --help\n" + in + "Print help (see a summary with '-h')\n\n";
    h += "  -V, --version\n" + in + "Print version\n";
    return h;
}

// Help and version end the process with 0, any parse error with 2. An environment fallback that
// is set but empty counts as unset (CLI11 ignores it): SARVEL_AUTH_MODE= means the default
// "proxy", MIRN_TAVRIN_LORIMESH_BIND= means no overlay listener.
CliArgs parse_command_line(int argc, char** argv) {
    CliArgs args;
    CLI::App app(DESCRIPTION, NAME);
    app.set_help_flag("-h", "Print help");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", std::string(NAME) + " " + VERSION);
    app.add_option("--auth-mode", args.auth_mode, AUTH_MODE_HELP)
        ->envname("SARVEL_AUTH_MODE")
        ->type_name("MODE")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_flag("--seed-dev-users", args.seed_dev_users, SEED_HELP)
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // An optional value stays unset when neither the option nor its variable is given; CLI11
    // writes into a holder that must not move, hence the list.
    struct Optional {
        std::string value;
        std::optional<std::string>* out;
        CLI::Option* option;
    };
    std::list<Optional> optionals;
    auto optional = [&](const char* name, const std::string& help, const char* env, const char* type,
                        std::optional<std::string>& out) {
        auto& o = optionals.emplace_back(Optional{{}, &out, nullptr});
        o.option = app.add_option(name, o.value, help)
                       ->envname(env)
                       ->type_name(type)
                       ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    };
    optional("--lorimesh-bind", BIND_HELP, "MIRN_TAVRIN_LORIMESH_BIND", "ADDR", args.lorimesh_bind);
    optional("--read-timeout-ms", READ_TIMEOUT_HELP, "MIRN_TAVRIN_READ_TIMEOUT_MS", "MS", args.read_timeout_ms);
    optional("--max-connections-per-peer", PER_PEER_HELP, "MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER", "N",
             args.max_connections_per_peer);
    optional("--max-connections", MAX_CONN_HELP, "MIRN_TAVRIN_MAX_CONNECTIONS", "N", args.max_connections);
    optional("--stall-timeout-ms", STALL_HELP, "MIRN_TAVRIN_STALL_TIMEOUT_MS", "MS", args.stall_timeout_ms);
    optional("--proxy-timeout-ms", PROXY_TIMEOUT_HELP, "MIRN_TAVRIN_PROXY_TIMEOUT_MS", "MS", args.proxy_timeout_ms);
    optional("--max-pending-writes", PENDING_WRITES_HELP, "MIRN_TAVRIN_MAX_PENDING_WRITES", "N",
             args.max_pending_writes);
    auto usage_error = [](const std::string& msg) {
        std::cerr << "error: " << msg << "\n\nUsage: " << NAME << " [OPTIONS]\n\nFor more information, try '--help'.\n"
                  << std::flush;
        std::exit(2);
    };
    // CLI11 reads "--opt=" as a missing value and "--flag=value" as a value of the flag: an empty
    // value is a value, and the flag takes none.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (; i < argc; ++i) words.emplace_back(argv[i]);
            break;
        }
        const bool bare = a.size() > 3 && a.back() == '=' && a.rfind("--", 0) == 0;
        auto* named = bare ? app.get_option_no_throw(a.substr(0, a.size() - 1)) : nullptr;
        if (named != nullptr && named->get_expected_min() > 0) {
            words.push_back(a.substr(0, a.size() - 1));
            words.emplace_back();
        } else if (a.rfind("--seed-dev-users=", 0) == 0) {
            usage_error("unexpected value '" + a.substr(17) + "' for '--seed-dev-users' found");
        } else {
            words.push_back(std::move(a));
        }
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        std::cout << short_help() << std::flush;
        std::exit(0);
    } catch (const CLI::CallForAllHelp&) {
        std::cout << long_help() << std::flush;
        std::exit(0);
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n" << std::flush;
        std::exit(0);
    } catch (const CLI::ParseError& e) {
        usage_error(e.what());
    }
    for (auto& o : optionals)
        if (o.option->count() > 0) *o.out = o.value;
    return args;
}

// ---- environment and paths ------------------------------------------------------------------

// An existing directory is fine; any other failure is the OS error.
void create_dir_all(const std::string& path) {
    if (int e = fsutil::create_dir_all(path); e != 0) throw errors::os_error(e);
}

std::string read_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) throw errors::Error("environment variable not found");
    if (!validation::valid_utf8(home))
        throw errors::Error("environment variable was not valid unicode: " +
                            validation::quote_bytes(home, validation::C1::Keep));
    return home;
}

// MIRN_SOCKET_DIR when set to valid text (even empty), else "$HOME/mirn/var/sockets"; then "mirn_tavrin".
std::string socket_dir(const std::string& home) {
    const char* env = std::getenv("MIRN_SOCKET_DIR");
    if (env != nullptr && validation::valid_utf8(env)) return fsutil::join_path(env, "mirn_tavrin");
    return fsutil::join_path(home + "/mirn/var/sockets", "mirn_tavrin");
}

// ---- start-up -------------------------------------------------------------------------------

// One server per data directory: an exclusive lock on a file there, held (the descriptor left
// open) until the process ends, so the kernel drops it even when the process is killed.
void lock_data_dir(const std::string& data_dir) {
    const std::string path = fsutil::join_path(data_dir, "mirn_tavrin.lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw errors::os_error(errno).context("cannot open the lock file " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) throw errors::Error("another server is using " + data_dir);
        throw errors::os_error(e).context("cannot lock " + path);
    }
}

// A socket file left by an earlier run is removed; one that a live process still answers on is
// not (another server with a different data directory may share the socket directory). The
// probe never waits: a full backlog also means someone listens.
void refuse_live_socket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return;  // refused before anything was created
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw errors::os_error(errno);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool answered = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    if (answered) throw errors::Error("another server is listening on " + path);
}

// Room for 1,000 connections and the events subscribers next to the database and the blob store:
// the soft limit of open descriptors goes up to the hard one.
void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        logging::warn(logging::ROOT, "Cannot read the open file limit", {{"error", errors::os_error_text(errno)}});
        return;
    }
    rlim_t target = rl.rlim_max;
    if (target == RLIM_INFINITY) {
        // Linux refuses an unlimited soft limit; fs.nr_open is the real ceiling.
        target = 1048576;
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        if (unsigned long long v = 0; nr_open >> v && v > 0) target = static_cast<rlim_t>(v);
    }
    if (rl.rlim_cur < target) {
        rlimit raised{target, rl.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            rl.rlim_cur = target;
        } else {
            logging::warn(logging::ROOT, "Cannot raise the open file limit",
                          {{"error", errors::os_error_text(errno)}, {"limit", std::to_string(rl.rlim_cur)}});
        }
    }
    logging::info(logging::ROOT, "Open file limit: " + std::to_string(rl.rlim_cur));
}

struct Runtime {
    asio::io_context& io;
    http::ConnectionThreads& connection_threads;
    std::shared_ptr<asio::thread_pool> rpc_pool;
    // Threads for work that may wait for a write job: sign-in mail after its answer, the clean-up.
    std::shared_ptr<asio::thread_pool> background;
};

// Every setting, read and checked once before anything is made: a start refused for a value leaves
// HOME, the sockets and the database as they were.
struct Settings {
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<size_t> per_peer, total;
    std::chrono::milliseconds stall_timeout = http::STALL_TIMEOUT;
    std::chrono::milliseconds proxy_timeout = handlers::PROXY_TIMEOUT;
    unsigned max_pending_writes = routes::WRITE_LIMIT;
    bool dev_mode = false;
    bool seed_dev_users = false;
    std::optional<http::OverlayBind> overlay;
    std::string home, data_dir, sock_dir, rpc_path, events_path;
};

std::optional<uint64_t> whole_number(const std::optional<std::string>& text, const char* name, uint64_t most,
                                     const char* unit) {
    if (!text) return std::nullopt;
    const auto n = netaddr::parse_u64(*text);
    if (!n || *n == 0 || *n > most)
        throw errors::Error(std::string("Invalid ") + name + " '" + *text + "': expected " + unit + " from 1 to " +
                            std::to_string(most));
    return *n;
}

Settings read_settings(const CliArgs& args) {
    Settings s;
    constexpr const char* MS = "milliseconds";
    constexpr const char* COUNT = "a whole number";
    if (auto ms = whole_number(args.read_timeout_ms, "--read-timeout-ms", LONGEST_MS, MS))
        s.read_timeout = std::chrono::milliseconds(*ms);
    constexpr uint64_t MOST = 1000000000;
    if (auto n = whole_number(args.max_connections_per_peer, "--max-connections-per-peer", MOST, COUNT))
        s.per_peer = static_cast<size_t>(*n);
    if (auto n = whole_number(args.max_connections, "--max-connections", MOST, COUNT)) s.total = static_cast<size_t>(*n);
    if (auto ms = whole_number(args.stall_timeout_ms, "--stall-timeout-ms", LONGEST_MS, MS))
        s.stall_timeout = std::chrono::milliseconds(*ms);
    if (auto ms = whole_number(args.proxy_timeout_ms, "--proxy-timeout-ms", LONGEST_MS, MS))
        s.proxy_timeout = std::chrono::milliseconds(*ms);
    if (auto n = whole_number(args.max_pending_writes, "--max-pending-writes", db::Writer::QUEUE_LIMIT, COUNT))
        s.max_pending_writes = static_cast<unsigned>(*n);
    s.home = read_home();

    if (args.auth_mode != "proxy" && args.auth_mode != "dev")
        throw errors::Error("Invalid --auth-mode '" + args.auth_mode + "': expected 'dev' or 'proxy'");
    s.dev_mode = args.auth_mode == "dev";
    s.seed_dev_users = args.seed_dev_users;
    if (s.seed_dev_users && !s.dev_mode)
        throw errors::Error("--seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev");
    if (args.lorimesh_bind) s.overlay = http::parse_overlay_bind(*args.lorimesh_bind);

    s.data_dir = fsutil::join_path(s.home, "mirn/var/data/mirn_tavrin");
    s.sock_dir = socket_dir(s.home);
    s.rpc_path = fsutil::join_path(s.sock_dir, "rpc.sock");
    s.events_path = fsutil::join_path(s.sock_dir, "events.sock");
    for (const std::string* path : {&s.rpc_path, &s.events_path})
        if (path->size() >= sizeof(sockaddr_un::sun_path)) throw errors::Error("path must be shorter than SUN_LEN");
    return s;
}

// The CPUs this process may run on: its affinity mask (what nproc counts), lowered to a cgroup's CPU
// quota where one is set; at least 2. A container pinned to 4 CPUs of a 64-CPU machine gets 4.
unsigned usable_cpus() {
    unsigned n = 2;  // the least, should the mask be unreadable
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // The process's own cgroup and those above it: a unit's CPUQuota= is not at the root outside a
    // cgroup namespace.
    if (auto quota = fsutil::cgroup_cpu_limit("/sys/fs/cgroup", "/proc/self/cgroup")) n = std::min(n, *quota);
    return std::max(2u, n);
}

// Returns only when a step fails.
errors::Error async_main(Runtime& rt, const Settings& s) {
    try {
        const std::string& home = s.home;
        const std::string& data_dir = s.data_dir;
        const std::string& sock_dir = s.sock_dir;
        const std::string& rpc_path = s.rpc_path;
        const std::string& events_path = s.events_path;
        const bool dev_mode = s.dev_mode;
        const auto& overlay = s.overlay;

        create_dir_all(data_dir);
        lock_data_dir(data_dir);
        create_dir_all(sock_dir);

        refuse_live_socket(rpc_path);
        refuse_live_socket(events_path);
        ::unlink(rpc_path.c_str());  // stale sockets of an earlier run; failures show at bind
        ::unlink(events_path.c_str());

        auto events_listener = http::bind_unix(rt.io.get_executor(), events_path);

        const std::string db_path = fsutil::join_path(data_dir, "sarvel.db");
        auto database = db::open(db_path);
        logging::info(logging::ROOT, "Database opened at " + db_path);

        auto storage = storage::build_backend(home);

        auto openrpc_doc = nlohmann::json::parse(routes::openrpc_text(), nullptr, false);
        if (openrpc_doc.is_discarded()) openrpc_doc = nlohmann::json::object();

        if (dev_mode)
            logging::warn(logging::ROOT,
                          "Auth mode: DEV (unauthenticated requests allowed). Never use this in production — pass "
                          "--auth-mode=proxy or leave unset.");
        else
            logging::info(logging::ROOT, "Auth mode: proxy (X-Mirn-User required)");

        handlers::permissions::init_dev_mode(dev_mode);

        const bool overlay_only = overlay && overlay->auto_port;

        const auto started_at = std::chrono::steady_clock::now();
        auto limiter = rate_limit::RateLimiter::new_tiered(600, 60, 60, 60);
        auto bus = std::make_shared<fanout::EventBus>(1024);

        auto state = std::make_shared<AppState>(std::move(database), std::move(storage), std::move(openrpc_doc),
                                                std::move(limiter), bus, started_at, dev_mode, overlay_only);

        // Work deferred past an answer writes: it runs in the background, one job after another in order.
        auto later = std::make_shared<asio::strand<asio::thread_pool::executor_type>>(rt.background->get_executor());
        state->run_later = [later](std::function<void()> job) { asio::post(*later, std::move(job)); };

        events::start_accept_loop(std::move(events_listener), state->bus);

        if (s.seed_dev_users) dev_seed::seed_dev_fixtures(*state);

        handlers::attachment::spawn_cleanup_task(state, rt.background->get_executor());

        // A connection thread runs one call inline at a time, so every one of them may.
        auto router = std::make_shared<const routes::Router>(state, rt.rpc_pool, rt.connection_threads.size(),
                                                             routes::POOL_THREADS, s.max_pending_writes);

        auto rpc_listener = http::bind_unix(rt.io.get_executor(), rpc_path);
        logging::info(logging::ROOT, "RPC socket:    unix:" + rpc_path);
        logging::info(logging::ROOT, "Events socket: unix:" + events_path);

        if (overlay)
            http::setup_overlay_listener(rt.io.get_executor(), *overlay, sock_dir, router, &rt.connection_threads);

        asio::co_spawn(rt.io, http::rpc_accept_loop(std::move(rpc_listener), router, &rt.connection_threads),
                       asio::use_future)
            .get();
        return errors::Error("RPC accept loop ended");
    } catch (const errors::Error& e) {
        return e;
    } catch (const std::exception& e) {
        return errors::Error(e.what());
    }
}

[[noreturn]] void fail(const errors::Error& e) {
    std::fflush(stdout);
    std::fputs(e.report().c_str(), stderr);
    std::fflush(stderr);
    // Worker threads are still running: leave without running static destructors under them.
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Everything the server creates (database, WAL, files, blobs, documents, sockets) is the owner's alone.
    ::umask(077);
    // A write to a socket whose peer has gone must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#ifndef MIRN_TCMALLOC
    // A large answer (a long page, a document) builds megabytes of heap that are freed at once.
    // Handing them back to the kernel after every call makes the next call fault each page in
    // again, which costs more than building the answer; up to this much stays for reuse. (tcmalloc
    // hands freed pages back a little at a time by itself.)
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
    logging::init();
    const CliArgs args = parse_command_line(argc, argv);
    raise_open_file_limit();
    Settings settings;
    const unsigned workers = usable_cpus();
    try {
        settings = read_settings(args);
        if (settings.read_timeout) db::set_read_time_limit(*settings.read_timeout);
        http::set_stall_timeout(settings.stall_timeout);
        handlers::set_proxy_timeout(settings.proxy_timeout);
        logging::info(logging::ROOT, "Connection threads: " + std::to_string(workers) +
                                         " (the CPUs this process may run on)");
        // Before the threads: their event loops take descriptors of the budget it checks.
        http::configure_connections(settings.per_peer, settings.total, workers);
    } catch (const errors::Error& e) {
        fail(e);
    }

    // The accept loops, the events socket and the timers; the connections have threads of their own.
    asio::io_context io(static_cast<int>(workers));
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::shared_ptr<asio::thread_pool> rpc_pool, background;
    std::optional<http::ConnectionThreads> connection_threads;
    try {
        connection_threads.emplace(workers);
        rpc_pool = std::make_shared<asio::thread_pool>(routes::POOL_THREADS);
        background = std::make_shared<asio::thread_pool>(routes::BACKGROUND_THREADS);
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([&io] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (const std::exception& e) {
                        logging::error(logging::ROOT, std::string("Task failed: ") + e.what());
                    }
                }
            });
    } catch (const std::exception& e) {
        fail(errors::Error(e.what()));
    }
    Runtime rt{io, *connection_threads, rpc_pool, background};
    fail(async_main(rt, settings));
}
