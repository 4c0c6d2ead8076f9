/*
 * Asks the desktop portal for files over D-Bus and waits for the choice. An attempt connects,
 * subscribes to the Response signal on the request path it expects, sends OpenFile, then reads the
 * connection until that signal arrives, the bus closes or the token fires. The OpenFile reply just
 * names the request object; the paths come with the signal, which read_response decodes through
 * file_uri_to_path. Failures up to and including the OpenFile call report reached as false, which
 * lets a caller try another chooser; after that the dialog may be on screen, so each outcome
 * counts as reached.
 */
#include <atomic>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

#include "mv_platform/dbus.hpp"
#include "mv_ui/picker.hpp"
#include "shown.hpp"

namespace mv_ui {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// The call only opens the dialog; the choice comes later as a signal.
constexpr int kCallTimeoutMs = 10000;

namespace dbus = mv_platform::dbus;
using dbus::ErrorScope;
using dbus::Message;
// The hello only; the chooser's own call waits longer.
constexpr int kHelloTimeoutMs = 2000;

// The unique name ":1.42" as the portal writes it into request paths: "1_42".
std::string sender_part(const char* unique) {
    std::string s = unique ? unique : "";
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s) {
        if (c == '.') c = '_';
    }
    return s;
}

// The token becomes the last element of an object path, so it keeps to letters, digits and
// underscores. The process id and the counter keep requests apart: in process 4321 the first token
// ends in "_4321_1", the next in "_4321_2".
std::string new_token() {
    static std::atomic<std::uint32_t> counter{0};
    return fmt::format("mirava_{}_{}", ::getpid(), counter.fetch_add(1) + 1);
}

// Reads the Response signal: (u response, a{sv} results) with results
// "uris" as an array of strings.
mv_base::Result<Picked> read_response(DBusMessage* m) {
    DBusMessageIter it;
    // Types are checked before each read, because libdbus writes a value of the message's own type
    // into the pointer it is given.
    if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) {
        return mv_base::Error::message("the desktop portal's answer has no response code");
    }
    dbus_uint32_t response = 0;
    dbus_message_iter_get_basic(&it, &response);
    if (response == 1) return Picked::cancel();
    if (response != 0) return mv_base::Error::format("the desktop portal ended the file chooser (response {})", response);

    Picked picked;
    if (dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        DBusMessageIter dict;
        dbus_message_iter_recurse(&it, &dict);
        // The type reads as invalid past the last entry, which ends the loop. Keys other than
        // "uris" are skipped, since the portal may send further results.
        for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
            DBusMessageIter entry, variant, uris;
            dbus_message_iter_recurse(&dict, &entry);
            if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            if (std::string_view(key) != "uris" || !dbus_message_iter_next(&entry) ||
                dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
                continue;
            }
            dbus_message_iter_recurse(&entry, &variant);
            // The element type is checked on the array itself, so an empty list passes here and
            // ends as the "without a file" error below.
            if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY ||
                dbus_message_iter_get_element_type(&variant) != DBUS_TYPE_STRING) {
                return mv_base::Error::message("the desktop portal's \"uris\" are not a list of texts");
            }
            dbus_message_iter_recurse(&variant, &uris);
            for (; dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING; dbus_message_iter_next(&uris)) {
                const char* uri = nullptr;
                // The pointer leads into the message and is not ours to free; file_uri_to_path
                // builds its own string from it.
                dbus_message_iter_get_basic(&uris, &uri);
                auto path = file_uri_to_path(uri ? uri : "");
                // One bad URI refuses the whole answer, so the user never gets part of a selection
                // without notice.
                if (!path) return path.release_error();
                picked.paths.push_back(std::move(path).value());
            }
        }
    }
    // Keeps the rule of Picked that a result which is not cancelled holds at least one path.
    // Missing results and a missing "uris" entry end here too.
    if (picked.paths.empty()) return mv_base::Error::message("the desktop portal answered without a file");
    return picked;
}

void close_request(DBusConnection* c, const std::string& handle) {
    Message m(dbus_message_new_method_call(kService, handle.c_str(), kRequest, "Close"));
    if (!m) return;
    dbus_message_set_no_reply(m.get(), TRUE);
    // Sending just queues the message. The caller stops reading the connection after this, so the
    // flush is what gets it onto the bus.
    dbus_connection_send(c, m.get(), nullptr);
    dbus_connection_flush(c);
}

}  // namespace

PickAttempt PortalDialog::attempt(const PickRequest& request, const mv_base::CancelToken& cancel) {
    auto conn = dbus::connect(m_address, kHelloTimeoutMs);
    if (!conn) return {false, conn.release_error()};
    DBusConnection* c = conn->get();

    // Listen before asking, so an answer that comes at once is not missed.
    const std::string token = new_token();
    // The path the portal derives from our bus name and token: the name ":1.42" gives
    // ".../request/1_42/" followed by the token.
    std::string handle = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}",
                                     sender_part(dbus_bus_get_unique_name(c)), token);
    auto listen = [&](const std::string& path) {
        ErrorScope err;
        const std::string rule =
            fmt::format("type='signal',interface='{}',member='Response',path='{}'", kRequest, path);
        // Given an error to fill, this call waits for the bus to confirm the rule, so the
        // subscription stands before OpenFile is sent.
        dbus_bus_add_match(c, rule.c_str(), &err.e);
        return !err.set();
    };
    if (!listen(handle)) return {false, mv_base::Error::message("the bus refused to deliver the portal's answer")};

    Message call(dbus_message_new_method_call(kService, kObject, kChooser, "OpenFile"));
    if (!call) return {false, mv_base::Error::message("out of memory building the portal call")};
    // libdbus takes the address of a char pointer for string arguments, hence the named variables.
    const char* parent = "";
    const char* title = request.prompt.c_str();
    const char* token_text = token.c_str();
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(call.get(), &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    // Makes the portal use the token in its request path, which is what lets the path above be
    // known in advance.
    dbus::append_dict_entry(dict, "handle_token", DBUS_TYPE_STRING, "s", token_text);
    dbus::append_dict_entry<dbus_bool_t>(dict, "modal", DBUS_TYPE_BOOLEAN, "b", TRUE);
    dbus::append_dict_entry<dbus_bool_t>(dict, "multiple", DBUS_TYPE_BOOLEAN, "b", request.multiple ? TRUE : FALSE);
    dbus::append_dict_entry<dbus_bool_t>(dict, "directory", DBUS_TYPE_BOOLEAN, "b", request.folders ? TRUE : FALSE);
    dbus_message_iter_close_container(&args, &dict);

    ErrorScope err;
    // Other messages that arrive during this wait stay in the connection's queue, so an early
    // Response is still found by the loop below.
    Message reply(dbus_connection_send_with_reply_and_block(c, call.get(), kCallTimeoutMs, &err.e));
    if (!reply) return {false, mv_base::Error::format("the desktop portal did not answer: {}", err.text())};
    const char* returned = nullptr;
    if (dbus_message_get_args(reply.get(), &err.e, DBUS_TYPE_OBJECT_PATH, &returned, DBUS_TYPE_INVALID) && returned &&
        handle != returned) {
        // An older portal chooses its own path.
        handle = returned;
        // The rule names one exact path, so the new handle needs its own; the path comparison in
        // the loop then ignores signals for the old one.
        listen(handle);
    }

    while (!cancel.is_cancelled()) {
        // Waits at most 100 ms at a time, so a cancel is noticed soon even when the bus is silent.
        // False means the connection is gone.
        if (!dbus_connection_read_write(c, 100)) {
            return {true, mv_base::Error::message("the bus closed before the desktop portal answered")};
        }
        // One read can bring in several messages, so the queue is emptied before waiting again.
        // Each popped message is owned by us, and m releases it.
        while (DBusMessage* raw = dbus_connection_pop_message(c)) {
            Message m(raw);
            if (dbus_message_is_signal(raw, kRequest, "Response") && dbus_message_get_path(raw) &&
                handle == dbus_message_get_path(raw)) {
                return {true, read_response(raw)};
            }
        }
    }
    // Without this the dialog would stay open on the desktop after the caller has given up on it.
    close_request(c, handle);
    return {true, Picked::cancel()};
}

mv_base::Result<Picked> PortalDialog::pick(const PickRequest& request, const mv_base::CancelToken& cancel) {
    return attempt(request, cancel).result;
}

}  // namespace mv_ui
