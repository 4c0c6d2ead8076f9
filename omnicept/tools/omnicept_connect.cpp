// Probes an Omnicept runtime and runs the session handshake with it, printing
// what it found, the connection id and how long the handshake took; on a
// failure the error text, with exit status 1. Then it waits a second for the
// first data message and prints its type.
//
//   omnicept_connect [--host H] [--port P] [--timeout-ms N] [--client-name NAME]
//                    [--socket req|dealer|pair] [--no-probe] [--split] [--swap]
//
// MIRAVA_LOG=omnicept::connection=debug also shows the handshake's own
// discovery line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mv_base/log.hpp"
#include "omnicept/connection.hpp"
#include "omnicept/discovery.hpp"

namespace {

int usage(std::string_view problem) {
    fmt::print(stderr, "omnicept_connect: {}\n", problem);
    fmt::print(stderr,
               "usage: omnicept_connect [--host H] [--port P] [--timeout-ms N] [--client-name NAME]\n"
               "                        [--socket req|dealer|pair] [--no-probe] [--split] [--swap]\n");
    return 2;
}

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

int run(int argc, char** argv) {
    omnicept::ProtocolConfig settings;
    std::string client_name = "mirava";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        unsigned long n = 0;
        if (arg == "--host" && has_value) {
            settings.host = argv[++i];
        } else if (arg == "--port" && has_value) {
            if (!parse_number(argv[++i], 65535, n) || n == 0) return usage(fmt::format("bad port '{}'", argv[i]));
            settings.port = static_cast<uint16_t>(n);
        } else if (arg == "--timeout-ms" && has_value) {
            if (!parse_number(argv[++i], 600000, n)) return usage(fmt::format("bad time-out '{}'", argv[i]));
            settings.handshake_timeout = std::chrono::milliseconds(n);
        } else if (arg == "--client-name" && has_value) {
            client_name = argv[++i];
        } else if (arg == "--socket" && has_value) {
            const std::string_view type = argv[++i];
            if (type == "req") settings.handshake_socket = ZMQ_REQ;
            else if (type == "dealer") settings.handshake_socket = ZMQ_DEALER;
            else if (type == "pair") settings.handshake_socket = ZMQ_PAIR;
            else return usage(fmt::format("unknown socket type '{}' (req, dealer, pair)", type));
        } else if (arg == "--no-probe") {
            settings.probe_first = false;
        } else if (arg == "--split") {
            settings.split_frames = true;
        } else if (arg == "--swap") {
            settings.swap_data_endpoints = true;
        } else {
            return usage(fmt::format("unknown or incomplete option '{}'", arg));
        }
    }

    if (settings.probe_first) {
        const auto total = std::min<std::chrono::nanoseconds>(settings.handshake_timeout, std::chrono::seconds(1));
        fmt::print("{}\n", omnicept::describe_probe(omnicept::probe_runtime(settings.host, settings.port, total)));
    }
    const auto start = std::chrono::steady_clock::now();
    auto connection = omnicept::connect_session(settings, client_name);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    if (!connection) {
        fmt::print("{}\n", connection.error().message);
        return 1;
    }
    fmt::print("Connected: connection id {} over a {} handshake socket; the handshake took {:.1f} ms.\n",
               (*connection)->connection_id(), omnicept::socket_type_name((*connection)->settings().handshake_socket),
               took.count());
    // The first data message, when the runtime sends one soon.
    auto first = (*connection)->receive(std::chrono::seconds(1));
    if (!first) {
        fmt::print("{}\n", first.error().message);
        return 1;
    }
    if (first->has_value())
        fmt::print("Received {} ({} bytes) from {}.\n", omnicept::message_type_name((*first)->message_type),
                   (*first)->body.size(), omnicept::without_control_characters((*first)->sender));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mv_base::log::init(mv_base::log::settings_from_env(true, "mirava.toml"));
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // A failure of the random source while making a UUID.
        fmt::print(stderr, "omnicept_connect: {}\n", e.what());
        return 1;
    }
}
