// The desktop portal's Settings over D-Bus, for the reduced-motion choice.
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "mirava/gui/appearance.hpp"
#include "mv_platform/dbus.hpp"

namespace mirava::gui {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

using Clock = std::chrono::steady_clock;

using mv_platform::dbus::Connection;
using mv_platform::dbus::ErrorScope;
using mv_platform::dbus::Message;

// Only a bus named in the environment: libdbus would otherwise try to
// launch one. The connection's hello shares the reading's time budget.
Connection connect(std::string address, Clock::time_point deadline) {
    if (address.empty()) {
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!env || !*env) return nullptr;
        address = env;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    auto c = mv_platform::dbus::connect(address, static_cast<int>(left));
    return c ? std::move(c).value() : nullptr;
}

enum class Answer { Value, NoMethod, Nothing, GiveUp };

// One call of `method` (namespace, key); on a value, `reply` holds it.
Answer call(DBusConnection* c, const char* method, const char* name_space, const char* key, Clock::time_point deadline,
            Message& reply) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Answer::GiveUp;
    Message m(dbus_message_new_method_call(kService, kObject, kSettings, method));
    if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                                        DBUS_TYPE_INVALID))
        return Answer::GiveUp;
    ErrorScope err;
    reply.reset(dbus_connection_send_with_reply_and_block(c, m.get(), static_cast<int>(left), &err.e));
    if (reply) return Answer::Value;
    const auto is = [&](const char* name) { return dbus_error_has_name(&err.e, name); };
    if (is(DBUS_ERROR_UNKNOWN_METHOD)) return Answer::NoMethod;
    // No portal, no reply in time or a broken bus: asking again would only
    // wait again.
    if (is(DBUS_ERROR_SERVICE_UNKNOWN) || is(DBUS_ERROR_NO_REPLY) || is(DBUS_ERROR_TIMEOUT) ||
        is(DBUS_ERROR_DISCONNECTED) || is(DBUS_ERROR_NAME_HAS_NO_OWNER))
        return Answer::GiveUp;
    return Answer::Nothing;
}

// The value inside the reply's variant; `Read` wraps it in one more.
bool open_variant(DBusMessage* reply, DBusMessageIter& value) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply, &it)) return false;
    for (int depth = 0; depth < 2 && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT; ++depth) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(&it, &inner);
        it = inner;
    }
    value = it;
    return true;
}

struct Reader {
    DBusConnection* c;
    Clock::time_point deadline;
    bool read_one_missing = false;
    bool gave_up = false;

    Message read(const char* name_space, const char* key) {
        Message reply;
        if (gave_up) return reply;
        Answer a = Answer::NoMethod;
        if (!read_one_missing) a = call(c, "ReadOne", name_space, key, deadline, reply);
        if (a == Answer::NoMethod) {
            read_one_missing = true;
            a = call(c, "Read", name_space, key, deadline, reply);
        }
        if (a == Answer::GiveUp) gave_up = true;
        if (a != Answer::Value) reply.reset();
        return reply;
    }
};

}  // namespace

MotionSettings read_motion_settings(const std::string& bus_address, std::chrono::milliseconds timeout) {
    MotionSettings settings;
    const auto deadline = Clock::now() + timeout;
    Connection c = connect(bus_address, deadline);
    if (!c) return settings;
    Reader reader{c.get(), deadline};

    if (Message reply = reader.read("org.gnome.desktop.interface", "enable-animations")) {
        DBusMessageIter value;
        if (open_variant(reply.get(), value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = TRUE;
            dbus_message_iter_get_basic(&value, &b);
            settings.enable_animations = b != FALSE;
        }
    }
    if (Message reply = reader.read("org.kde.kdeglobals.KDE", "AnimationDurationFactor")) {
        DBusMessageIter value;
        if (open_variant(reply.get(), value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_DOUBLE) {
            double d = 1.0;
            dbus_message_iter_get_basic(&value, &d);
            settings.animation_duration_factor = d;
        }
    }
    return settings;
}

}  // namespace mirava::gui
