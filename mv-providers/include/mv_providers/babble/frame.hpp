#pragma once

// The Babble Frame Runtime on a Steam Frame: the headset finds this PC over
// BFR Link (one JSON object per datagram), links by pings and streams Babble
// OSC to the same UDP socket. BfrLinkState is the PC's side of the link as
// pure code: it reads a control message and gives the reply; the run owns the
// socket, the queries, the byes and the tracking state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv_base/result.hpp"
#include "mv_core/module.hpp"
#include "mv_formats/json.hpp"
#include "mv_formats/toml_value.hpp"
#include "mv_platform/net_interfaces.hpp"
#include "mv_platform/socket_endpoint.hpp"
#include "mv_providers/pc_name.hpp"
#include "mv_providers/network_settings.hpp"

namespace mv_providers {

using BfrClock = std::chrono::steady_clock;

// A linked headset stays fresh while its last ping is younger than this.
inline constexpr std::chrono::milliseconds kBfrFresh{3000};
// Queries go out this often while the headset is quiet.
inline constexpr std::chrono::milliseconds kBfrQueryEvery{5000};
// Sources remembered for the byes; a flood of spoofed sources beyond it is
// answered but not remembered.
inline constexpr size_t kBfrMaxPeers = 64;

// IPv4 before IPv6, then by address bytes, then by port: the bye order.
struct EndpointOrder {
    bool operator()(const mv_platform::SocketEndpoint& a, const mv_platform::SocketEndpoint& b) const;
};

// The PC's name as every headset link gives it (pc_name.hpp).
std::string bfr_pc_name(const PcNameSources& sources);

// 16 lower-case hex digits: SipHash-1-3 under a random key over the wall
// clock in nanoseconds and the process id. Differs from run to run.
std::string bfr_make_mid();

// The object of an acceptable control message: valid JSON, an object,
// `proto` exactly "bfr-link", `v` the integer 1 and a string `type`.
std::optional<mv_formats::JsonValue> read_bfr_control(std::span<const uint8_t> datagram);

// Compact JSON text of a value; objects keep their member order.
void append_json(std::string& out, const mv_formats::JsonValue& value);

struct LinkedHeadset {
    std::string sid;
    std::string name;
    BfrClock::time_point last_ping;
    mv_platform::SocketEndpoint from;  // where the linking ping came from
};

struct BfrHandled {
    std::optional<std::string> reply;        // to be sent to the source
    std::optional<std::string> linked_name;  // a ping linked this headset
};

class BfrLinkState {
public:
    // A fresh run identity and the system's PC name.
    static BfrLinkState create(bool eye, bool face);
    BfrLinkState(std::string mid, std::string pc_name, bool eye, bool face);

    // The six common members with `type`: the whole "query" and "bye".
    std::string message(std::string_view type) const;
    // Beacons get offers and pings get pongs (a ping may link); any other
    // type changes nothing and gets nothing.
    BfrHandled handle_control(const mv_formats::JsonValue& message, const mv_platform::SocketEndpoint& from,
                              BfrClock::time_point now);
    // No headset linked, or its last ping is 3 s old or more.
    bool headset_quiet(BfrClock::time_point now) const;
    // Every remembered peer and the linked headset's address, in bye order.
    std::vector<mv_platform::SocketEndpoint> bye_targets() const;

    const std::string& mid() const { return m_mid; }
    const std::string& pc_name() const { return m_pc_name; }
    const std::optional<LinkedHeadset>& linked_headset() const { return m_linked; }
    const std::set<mv_platform::SocketEndpoint, EndpointOrder>& peers() const { return m_peers; }

    uint64_t data_count = 0;  // tracking datagrams accepted, sent as `rx`

private:
    bool fresh(BfrClock::time_point now) const;
    void remember(const mv_platform::SocketEndpoint& from);
    void append_common(std::string& out, std::string_view type) const;

    std::string m_mid;
    std::string m_pc_name;
    std::optional<LinkedHeadset> m_linked;
    std::set<mv_platform::SocketEndpoint, EndpointOrder> m_peers;
    bool m_eye;
    bool m_face;
};

// The tracking state a run shows.
enum class BfrTrackingState : uint8_t { Searching, Tracking, Lost, NoData };

struct BfrStateInputs {
    BfrClock::time_point now;
    std::optional<BfrClock::time_point> last_data;
    std::optional<BfrClock::time_point> linked_at;
    bool headset_quiet = true;
    std::chrono::nanoseconds timeout{};
};
// The next state from the current one; "searching" is never re-entered.
BfrTrackingState bfr_next_state(BfrTrackingState current, const BfrStateInputs& in);

// Broadcast addresses of the non-loopback IPv4 interfaces in system order,
// then 255.255.255.255, all at the listen port, neighbours deduplicated; a
// 127.x listen address gives only itself.
std::vector<mv_platform::SocketEndpoint> bfr_discovery_addresses(
    const mv_platform::SocketEndpoint& listen,
    const mv_base::Result<std::vector<mv_platform::InterfaceAddress>>& interfaces);

struct BabbleFrameSettings {
    bool eyes = true;
    bool face = true;
    int64_t port = 6767;  // brought into 1..65535 by build
    std::string address = "0.0.0.0";
    int64_t timeout_ms = 2000;  // raised to 100 by build

    static mv_base::Result<BabbleFrameSettings> from_toml(const mv_formats::TomlValue& value);
    mv_base::Result<mv_formats::TomlTable> to_toml() const;
};

struct BabbleFrameRun {
    std::chrono::nanoseconds timeout = std::chrono::seconds(2);
    mv_platform::SocketEndpoint listen;
    bool eye = true;
    bool face = true;
    // For tests: the clock and the interface list the run uses.
    std::function<BfrClock::time_point()> now = [] { return BfrClock::now(); };
    std::function<mv_base::Result<std::vector<mv_platform::InterfaceAddress>>()> interfaces =
        mv_platform::list_interface_addresses;
};

mv_base::Result<BabbleFrameRun> babble_frame_run_from_settings(const mv_formats::TomlTable& settings);

// Until the stop token is cancelled (byes, then success) or the socket fails
// (Lost, then the error).
mv_base::Result<void> babble_frame_run(const BabbleFrameRun& run, const mv_core::ProviderContext& context);

// The provider kind `babble_frame`.
struct BabbleFrameKind {
    static mv_core::ModuleDescriptor describe();
    static mv_core::SettingIssues validate(const mv_formats::TomlTable& settings, const mv_formats::TomlTable& engines);
    static mv_core::CapabilitySet capabilities(const mv_formats::TomlTable& settings);
    static mv_base::Result<std::unique_ptr<mv_core::Provider>> build(const mv_formats::TomlTable& settings,
                                                                     const mv_formats::TomlTable& engines);
    static std::optional<mv_core::UdpListen> udp_listen(const mv_formats::TomlTable& settings) {
        return udp_listen_of(babble_frame_run_from_settings(settings));
    }
};

}  // namespace mv_providers
