/*
 * Opens a private D-Bus connection and makes blocking calls over it, reporting failures as result
 * errors. connect() picks an address, drives authentication against a deadline, then sends the bus
 * hello through call() and records the unique name it gets back. That order is fixed, since a bus
 * handles no method call before authentication is done or before the hello.
 */
#include "mv_platform/dbus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace mv_platform::dbus {

// An unset error has no name to format, hence the fixed word.
std::string ErrorScope::text() const {
    return set() ? fmt::format("{}: {}", e.name, e.message ? e.message : "") : "unknown";
}

std::string session_bus_address() {
    // A variable that is set but empty counts as missing.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    // systemd's user bus; libdbus would look here too before trying to
    // launch a bus of its own, which a tray must never do.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        struct stat st {};
        // The path is used only when it is a socket owned by this user; a plain file or another
        // user's socket there is passed over.
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
            return "unix:path=" + path;
        }
    }
    // Empty means no bus was found; connect() turns that into its error.
    return {};
}

mv_base::Result<Message> call(DBusConnection* c, DBusMessage* message, int timeout_ms) {
    ErrorScope err;
    // libdbus gives back either a reply or null with the error filled in. An error reply from the
    // other side also arrives as null.
    Message reply(dbus_connection_send_with_reply_and_block(c, message, timeout_ms, &err.e));
    if (!reply) return mv_base::Error::message(err.text());
    return reply;
}

mv_base::Result<Connection> connect(const std::string& address, int timeout_ms) {
    const std::string where = address.empty() ? session_bus_address() : address;
    if (where.empty()) {
        return mv_base::Error::message("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
    }
    ErrorScope err;
    DBusConnection* raw = dbus_connection_open_private(where.c_str(), &err.e);
    if (!raw) return mv_base::Error::format("no session bus: {}", err.text());
    // Owned from here, so each early return below lets go of the connection.
    Connection c(raw);
    // With this flag on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);

    // libdbus's own calls flush first, and a flush waits without limit for
    // a bus that never finishes authenticating: drive that part here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!dbus_connection_get_is_authenticated(raw)) {
        // Worked out anew in each round, so that many small reads cannot stretch the total wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return mv_base::Error::format("the bus at {} did not let us in within {} ms", where, timeout_ms);
        }
        if (!dbus_connection_read_write(raw, static_cast<int>(left.count()))) {
            return mv_base::Error::format("the bus at {} closed the connection", where);
        }
    }

    // The hello by hand: dbus_bus_register waits up to 25 s for it.
    Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    if (!hello) return mv_base::Error::message("out of memory building the bus hello");
    auto reply = call(raw, hello.get(), timeout_ms);
    if (!reply) return mv_base::Error::format("the bus refused us: {}", reply.error().message());
    const char* unique = nullptr;
    if (!dbus_message_get_args(reply->get(), &err.e, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) || !unique) {
        return mv_base::Error::format("the bus answered its hello without a name: {}", err.text());
    }
    // libdbus does this itself only in its own register call. The name points into the reply,
    // which is still alive here.
    dbus_bus_set_unique_name(raw, unique);
    return c;
}

}  // namespace mv_platform::dbus
