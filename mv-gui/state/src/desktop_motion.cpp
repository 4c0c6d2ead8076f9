// The reduced-motion choice from the desktop portal's Settings: which keys
// speak for GNOME and KDE is decided here, the bus is the platform's.
#include <string>

#include "mv_gui/appearance.hpp"
#include "mv_platform/portal_settings.hpp"

namespace mv_gui {

MotionSettings read_motion_settings(const std::string& bus_address, std::chrono::milliseconds timeout) {
    mv_platform::PortalSettings portal(bus_address, timeout);
    MotionSettings settings;
    settings.enable_animations = portal.read_bool("org.gnome.desktop.interface", "enable-animations");
    settings.animation_duration_factor = portal.read_double("org.kde.kdeglobals.KDE", "AnimationDurationFactor");
    return settings;
}

}  // namespace mv_gui
