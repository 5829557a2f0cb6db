// Download of a 1 MiB attachment over rpc.sock (GET /api/attachment/{id}), next to GET /health in
// the same run: requests per second, MB/s and latency percentiles, and the 304 revalidation that
// skips the blob. Starts the real server itself on a temporary HOME in dev mode. See bench/README.md.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

// Prefix for the messages passed to bench::die, and the tool name given to the server wrapper.
constexpr const char* TOOL = "attachment_download";
// 1,048,576 bytes. The check after the upload and the 200 case both compare the body length with
// this value, so a truncated download counts as a failure.
constexpr size_t FILE_BYTES = 1 << 20;

struct Options {
    std::string bin = bench::default_server_bin();
    double seconds = 2.0;
    std::vector<int> conns = {1, 8, 32};
};

Options parse(int argc, char** argv) {
    Options o;
    bench::parse_args(TOOL, "usage: attachment_download [--seconds S] [--conns 1,8,32] [--bin PATH]\n", argc, argv,
                      {{"--seconds", &o.seconds}, {"--bin", &o.bin}, {"--conns", &o.conns}});
    // A run length of zero or less is refused here, before a server is started.
    if (o.seconds <= 0) bench::die(TOOL, "--seconds must be positive");
    return o;
}

// 1 MiB of varied bytes, as base64.
std::string payload_base64() {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exactly the encoded length: 1,048,576 / 3 = 349,525 full groups of 4 characters, plus 4 for
    // the padded tail, 1,398,104 in all, so the string never reallocates.
    out.reserve(FILE_BYTES / 3 * 4 + 4);
    // The fixed start value makes the payload repeat from run to run. The unsigned arithmetic
    // wraps modulo 2^32, and each byte is taken from bits 16 to 23 of the state.
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return static_cast<unsigned char>(x >> 16);
    };
    size_t i = 0;
    for (; i + 3 <= FILE_BYTES; i += 3) {
        uint32_t v = (uint32_t{next()} << 16) | (uint32_t{next()} << 8) | next();
        // Cuts the 24 bits into four 6-bit indexes, highest first. The bytes 4D 61 6E give 19, 22,
        // 5 and 46, which is "TWFu".
        for (int s : {18, 12, 6, 0}) out += A[(v >> s) & 0x3F];
    }
    const size_t rest = FILE_BYTES - i;  // 1 for 1 MiB
    // The tail is written unconditionally, so this fits sizes that are not a multiple of 3. The
    // single byte left of 1 MiB gives two characters and "==".
    uint32_t v = uint32_t{next()} << 16;
    if (rest == 2) v |= uint32_t{next()} << 8;
    out += A[(v >> 18) & 0x3F];
    out += A[(v >> 12) & 0x3F];
    out += rest == 2 ? A[(v >> 6) & 0x3F] : '=';
    out += '=';
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // A write to a closed socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    bench::ServerProc server(TOOL, opt.bin, {"--auth-mode", "dev"});

    // The uploader is caller 1, so every download runs the whole access check.
    nlohmann::json call = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "attachment.upload"},
                           {"params", {{"caller_id", 1}, {"filename", "blob.bin"}, {"data", payload_base64()}}}};
    std::string body;
    uint64_t id = 0;
    try {
        bench::Conn c(server.sock);
        int status = c.roundtrip(bench::rpc_post(call.dump()), body);
        // With exceptions off, a malformed reply becomes a discarded value that contains no
        // "result", so it ends in the same message as a refused upload.
        auto reply = nlohmann::json::parse(body, nullptr, false);
        if (status != 200 || !reply.contains("result")) bench::die(TOOL, "upload failed: " + body.substr(0, 300));
        id = reply["result"]["id"].get<uint64_t>();
        // One untimed download with the header the timed requests use, so that a wrong status or
        // size stops the run before anything is measured.
        const std::string probe = bench::get_request("/api/attachment/" + std::to_string(id), "X-Mirn-User: 1\r\n");
        status = c.roundtrip(probe, body);
        if (status == 404) bench::die(TOOL, "GET /api/attachment/{id} answers 404: the route is not registered");
        if (status != 200 || body.size() != FILE_BYTES)
            bench::die(TOOL, "download answered " + std::to_string(status) + " with " + std::to_string(body.size()) + " bytes");
    } catch (const std::exception& e) {
        bench::die(TOOL, e.what());
    }

    std::printf("server: %s (pid %d, --auth-mode dev), attachment %llu of %zu bytes, %.1f s per case\n\n",
                opt.bin.c_str(), server.pid, static_cast<unsigned long long>(id), FILE_BYTES, opt.seconds);
    std::printf("%-22s %5s %10s %10s %10s %10s %9s\n", "case", "conns", "req/s", "MB/s", "p50 us", "p99 us", "failures");

    const std::string target = "/api/attachment/" + std::to_string(id);
    struct Kind {
        const char* name;
        std::string req;
        bench::CheckFn ok;
    };
    // The request strings are built once, ahead of the timing. The last case sends the attachment
    // id in quotes as the entity tag and accepts only a 304, so a full 200 answer counts as a
    // failure there.
    const std::vector<Kind> kinds = {
        {"GET /health", bench::get_request("/health"), bench::http_ok},
        {"GET attachment 1 MiB", bench::get_request(target, "X-Mirn-User: 1\r\n"),
         [](int s, const std::string& b) { return s == 200 && b.size() == FILE_BYTES; }},
        {"GET attachment 304", bench::get_request(target, "X-Mirn-User: 1\r\nIf-None-Match: \"" + std::to_string(id) + "\"\r\n"),
         [](int s, const std::string&) { return s == 304; }},
    };
    bool all_ok = true;
    for (int n : opt.conns) {
        for (const auto& k : kinds) {
            bench::Result r;
            try {
                r = bench::run_case({.at = server.rpc_endpoint(), .request = bench::same_request(k.req), .ok = k.ok, .conns = n, .seconds = opt.seconds});
            } catch (const std::exception& e) {
                bench::die(TOOL, std::string(k.name) + " with " + std::to_string(n) + " connections: " + e.what());
            }
            // MB is decimal here: 1,048,576 bytes per second prints as 1.0.
            std::printf("%-22s %5d %10.0f %10.1f %10.0f %10.0f %9llu\n", k.name, n, r.calls_per_sec,
                        r.bytes_per_sec / 1e6, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.failures));
            // Output to a pipe or file is block-buffered, so without the flush the rows would not
            // appear as the cases finish.
            std::fflush(stdout);
            // A failed call does not stop the run; the remaining cases are still measured and the
            // exit status reports it.
            if (r.failures) all_ok = false;
        }
        std::printf("\n");
    }
    return bench::exit_status(all_ok);
}
