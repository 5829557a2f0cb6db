// The command line: help texts, version, parse errors. All of these end before HOME is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dev_seed.hpp"
#include "support/harness.hpp"

namespace {

// Starts the server binary with chosen arguments and judges it from outside, by exit status,
// standard output and standard error. Three outcomes are told apart: 0 for help and version, 2
// when the parser rejects the words themselves, and 1 when a well-formed option carries a value
// that start-up refuses. A temporary HOME lets a test check that no `mirn` entry was created in
// it. The constants hold wording expected in both the short and the long help, so a change to an
// option's text has to be made here too.
const std::string SEED_SHORT =
    std::string("Seed dev-mode fixture data on a FRESH database: 4 users (") + dev_seed::SEED_FIRST_NAMES +
    "), one \"General\" workspace, one `#general` channel with all 4 users added as members. No-op when the users "
    "table is already populated (so restarts don't clobber existing state). Rejected under `--auth-mode=proxy` — "
    "seed data in a proxy-auth deployment would clash with real mirn_proxy-injected identities and leave ghost rows";
// Unlike the other two option texts, this one is expected to end without a full stop or further
// paragraphs in the long help as well.
const std::string AUTH_HELP =
    "Authentication mode. `proxy` requires `X-Mirn-User` (fail-closed, production default); `dev` allows "
    "unauthenticated requests (user picker fallback — NEVER use in production)";
const std::string BIND_SHORT =
    "Phase 4: bind a TCP listener for lorimesh IPv6 transport. The server extracts `peer.ip()` from each accepted "
    "connection and uses it (D-04) as the device-identity layer, looking up `device_bindings.user_id` to resolve "
    "the caller. The address is cryptographically attested by the lorimesh daemon (D-05) — no userspace HMAC "
    "required";
const std::string DESCRIPTION = "Mirn Tavrin — peer-to-peer support and ticketing platform server";

// True for a file or a directory alike; a stat that fails for whatever reason counts as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Sets the variables that matter here explicitly, with nullopt for those that must not be set, so
// that a mode, bind address or socket directory exported in the developer's shell cannot change
// the outcome. NO_COLOR keeps the output plain enough for exact comparison.
th::RunResult run(const std::vector<std::string>& args, const std::string& home) {
    return th::run_binary(th::server_bin(), args,
                          {{"HOME", home}, {"NO_COLOR", "1"}, {"SARVEL_AUTH_MODE", std::nullopt},
                           {"MIRN_TAVRIN_LORIMESH_BIND", std::nullopt}, {"MIRN_SOCKET_DIR", std::nullopt}});
}

TEST(CliHelp, ShortHelpHasEveryOptionWithItsShortText) {
    th::TempDir home;
    auto r = run({"-h"}, home.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test:
    // nothing may be printed before the description.
    EXPECT_EQ(r.out.rfind(DESCRIPTION + "\n\nUsage: mirn_tavrin [OPTIONS]\n", 0), 0u) << r.out;
    // The padding is part of the check. `--auth-mode <MODE>` is 18 characters and gets 6 spaces,
    // `--lorimesh-bind <ADDR>` is 22 and gets 2, so these texts start 24 characters after the
    // option does. The closing newline also requires text, variable and default to stay on one
    // unwrapped line.
    EXPECT_NE(r.out.find("--auth-mode <MODE>      " + AUTH_HELP + " [env: SARVEL_AUTH_MODE] [default: proxy]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("--seed-dev-users        " + SEED_SHORT + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--lorimesh-bind <ADDR>  " + BIND_SHORT + " [env: MIRN_TAVRIN_LORIMESH_BIND]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("-h, --help"), std::string::npos);
    EXPECT_NE(r.out.find("-V, --version"), std::string::npos);
    // Every setting the server reads is an option here, with its environment fallback.
    for (const char* setting :
         {"--read-timeout-ms <MS> ", "[env: MIRN_TAVRIN_READ_TIMEOUT_MS] [default: 10000]",
          "--max-connections-per-peer <N> ", "[env: MIRN_TAVRIN_MAX_CONNECTIONS_PER_PEER] [default: 256]",
          "--max-connections <N> ", "[env: MIRN_TAVRIN_MAX_CONNECTIONS]", "--stall-timeout-ms <MS> ",
          "[env: MIRN_TAVRIN_STALL_TIMEOUT_MS] [default: 30000]", "--proxy-timeout-ms <MS> ",
          "[env: MIRN_TAVRIN_PROXY_TIMEOUT_MS] [default: 3000]", "--max-pending-writes <N> ",
          "[env: MIRN_TAVRIN_MAX_PENDING_WRITES] [default: 1024]"})
        EXPECT_NE(r.out.find(setting), std::string::npos) << setting << "\n" << r.out;
    EXPECT_EQ(r.out.find("tcp.addr"), std::string::npos) << "the long paragraphs belong to --help";
    EXPECT_FALSE(exists(home.path + "/mirn"));
}

TEST(CliHelp, LongHelpAddsTheParagraphs) {
    th::TempDir home;
    auto r = run({"--help"}, home.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(DESCRIPTION + "\n\nUsage: mirn_tavrin [OPTIONS]\n", 0), 0u) << r.out;
    // Each long text is the short one, a full stop, a blank line and further paragraphs.
    auto seed = r.out.find(SEED_SHORT + ".\n\n");
    // Has to stop the test on failure, because the position found is where the next search starts;
    // the paragraph must follow its own option's text.
    ASSERT_NE(seed, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("local development", seed), std::string::npos);
    auto bind = r.out.find(BIND_SHORT + ".\n\n");
    ASSERT_NE(bind, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tcp.addr", bind), std::string::npos);
    EXPECT_NE(r.out.find("Unix sockets only", bind), std::string::npos);
    EXPECT_NE(r.out.find(AUTH_HELP + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("[default: proxy]"), std::string::npos);
    // Guards against both spellings printing the same text, which the searches above would not
    // notice if -h gave the long form.
    EXPECT_NE(r.out, run({"-h"}, home.path).out);
    EXPECT_FALSE(exists(home.path + "/mirn"));
}

TEST(CliHelp, VersionBothSpellings) {
    for (const char* flag : {"-V", "--version"}) {
        // A new HOME for each spelling, so neither check can see what the other run left.
        th::TempDir home;
        auto r = run({flag}, home.path);
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "mirn_tavrin 0.5.0\n") << flag;
        EXPECT_FALSE(exists(home.path + "/mirn"));
    }
}

TEST(CliHelp, HelpNeedsNoHome) {
    // Goes round run(), which always supplies a HOME.
    auto r = th::run_binary(th::server_bin(), {"-h"}, {{"HOME", std::nullopt}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: mirn_tavrin"), std::string::npos);
}

TEST(CliParse, ErrorsExitWithTwoBeforeAnythingIsCreated) {
    // Covers an unknown option, a stray word, missing values, options given twice and a value
    // given to a flag that takes none. Repetition is an error even when each value is valid by
    // itself, so the last one does not simply win. After `--` the `x` is a plain word, refused
    // just as `extra` is.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"extra"},
        {"--auth-mode"},
        {"--lorimesh-bind"},
        {"--auth-mode", "dev", "--auth-mode", "proxy"},
        {"--seed-dev-users", "--seed-dev-users"},
        {"--seed-dev-users=true"},
        {"-x"},
        {"--", "x"},
    };
    for (const auto& args : cases) {
        th::TempDir home;
        auto r = run(args, home.path);
        // Only the first two words are shown, and the size test keeps one-word cases from reading
        // past the end.
        std::string shown = args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        // The parser writes a lower-case `error: `, start-up a capital `Error: `; together with
        // the status this shows which of them refused.
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("Usage: mirn_tavrin [OPTIONS]"), std::string::npos) << shown;
        // Usage after a mistake goes to standard error, so a script reading standard output gets
        // nothing.
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_FALSE(exists(home.path + "/mirn")) << shown;
    }
}

// The numbers sit just outside their ranges: 0 and 3600001 around 1 to 3600000, and 1025 past
// 1024. `-1` after an option is taken as its value and not as another option, which is why it ends
// with status 1.
TEST(CliParse, RefusedValuesAreStartupFailures) {
    // The parser reads these; start-up refuses them (status 1, not the parser's 2). "--auth-mode=" and
    // "--auth-mode ''" give the empty mode; modes are exact.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--auth-mode="}, "Error: Invalid --auth-mode '': expected 'dev' or 'proxy'\n"},
        {{"--auth-mode", ""}, "Error: Invalid --auth-mode '': expected 'dev' or 'proxy'\n"},
        {{"--auth-mode", "Dev"}, "Error: Invalid --auth-mode 'Dev': expected 'dev' or 'proxy'\n"},
        {{"--stall-timeout-ms", "0"}, "Error: Invalid --stall-timeout-ms '0': expected milliseconds from 1 to 3600000\n"},
        {{"--stall-timeout-ms="}, "Error: Invalid --stall-timeout-ms '': expected milliseconds from 1 to 3600000\n"},
        {{"--proxy-timeout-ms", "3600001"},
         "Error: Invalid --proxy-timeout-ms '3600001': expected milliseconds from 1 to 3600000\n"},
        {{"--proxy-timeout-ms", "2s"}, "Error: Invalid --proxy-timeout-ms '2s': expected milliseconds from 1 to 3600000\n"},
        {{"--max-pending-writes", "1025"},
         "Error: Invalid --max-pending-writes '1025': expected a whole number from 1 to 1024\n"},
        {{"--max-pending-writes", "-1"}, "Error: Invalid --max-pending-writes '-1': expected a whole number from 1 to 1024\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(args.back());
        th::TempDir home;
        auto r = run(args, home.path);
        EXPECT_EQ(r.status, 1);
        // Compares the whole of standard error, so no other line may accompany the refusal.
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(exists(home.path + "/mirn"));
    }
    // The same values from the environment.
    const std::vector<std::pair<std::string, std::string>> from_env = {
        {"MIRN_TAVRIN_STALL_TIMEOUT_MS", "--stall-timeout-ms"},
        {"MIRN_TAVRIN_PROXY_TIMEOUT_MS", "--proxy-timeout-ms"},
        {"MIRN_TAVRIN_MAX_PENDING_WRITES", "--max-pending-writes"},
    };
    for (const auto& [name, option] : from_env) {
        SCOPED_TRACE(name);
        th::TempDir home;
        // No arguments are given, so the value can come only from the variable, yet the message
        // must name the option. Only its beginning is compared because the expected ranges differ.
        auto r = th::run_binary(th::server_bin(), {}, {{"HOME", home.path}, {"NO_COLOR", "1"}, {name, "0"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error: Invalid " + option + " '0': expected ", 0), 0u) << r.err;
    }
}

}  // namespace
