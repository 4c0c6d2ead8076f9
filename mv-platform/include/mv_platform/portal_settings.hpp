#pragma once

// The desktop portal's Settings (org.freedesktop.portal.Settings) on the
// session bus: single keys read within one time budget shared by every read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mv_platform {

class PortalSettings {
public:
    // Connects to the bus at `bus_address`, else to the one
    // DBUS_SESSION_BUS_ADDRESS names (none is ever launched). The
    // connection's hello and every read share `timeout`. Without a bus each
    // read answers nothing.
    PortalSettings(const std::string& bus_address, std::chrono::milliseconds timeout);
    ~PortalSettings();
    PortalSettings(const PortalSettings&) = delete;
    PortalSettings& operator=(const PortalSettings&) = delete;

    // The value of `key` in `name_space`, asked with `ReadOne`, else the
    // older `Read`. Nothing when the key is missing or of another type, and
    // for this and every later read once the portal is missing, the bus
    // broken or the time up.
    std::optional<bool> read_bool(const char* name_space, const char* key);
    std::optional<double> read_double(const char* name_space, const char* key);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mv_platform
