/*
 * Turns what the file choosers answer into paths or errors, and decides which chooser is asked.
 * Both parsers take text from another process, check it as they go and return either a complete
 * result or one error that quotes the text through shown_text. SystemDialog runs the portal
 * attempt first and moves on to zenity on the strength of the attempt's reached flag, not of its
 * success. ScriptedDialog replays queued answers under a mutex, so a test can push and inspect
 * from one thread while a pool thread picks.
 */
#include <cstdio>

#include "mv_ui/picker.hpp"
#include "shown.hpp"

namespace mv_ui {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds ASCII capitals in s alone, so prefix has to be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string shown_text(std::string_view text) {
    constexpr std::size_t kMax = 200;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
        // Unsigned, because a negative char would compare below 0x20 and every byte of a UTF-8
        // letter would be escaped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    // The limit counts input bytes; escapes take four characters each, so the result can be longer
    // than 200.
    if (text.size() > kMax) out += "…";
    return out;
}

mv_base::Result<std::filesystem::path> file_uri_to_path(std::string_view uri) {
    if (!starts_with_nocase(uri, "file://")) {
        return mv_base::Error::format("the file chooser answered \"{}\", which is not a file:// URI", shown_text(uri));
    }
    std::string_view rest = uri.substr(7);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // The size test makes the host match exactly: the prefix test alone would let
    // "localhost.example" through. Without a slash there is no path, whatever the host.
    if (slash == std::string_view::npos || !(host.empty() || (host.size() == 9 && starts_with_nocase(host, "localhost")))) {
        return mv_base::Error::format("the file chooser answered \"{}\", which names no local file", shown_text(uri));
    }
    std::string path;
    path.reserve(rest.size() - slash);
    for (std::size_t i = slash; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return mv_base::Error::format("the file chooser answered \"{}\", which holds a broken % escape",
                                          shown_text(uri));
        }
        // For "%2F", hi is 2 and lo is 15, giving 47, which is "/".
        path += char(hi * 16 + lo);
        i += 2;
    }
    // Checked after decoding, so a raw NUL and "%00" are both caught.
    if (path.find('\0') != std::string::npos) {
        return mv_base::Error::format("the file chooser answered \"{}\", which decodes to a path holding a NUL byte",
                                      shown_text(uri));
    }
    return std::filesystem::path(std::move(path));
}

mv_base::Result<Picked> read_zenity_output(std::string_view output, bool multiple) {
    if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
    if (output.empty()) return mv_base::Error::message("zenity answered without a path");
    if (output.find('\0') != std::string_view::npos) {
        return mv_base::Error::format("zenity answered \"{}\", which holds a NUL byte", shown_text(output));
    }
    Picked picked;
    // A file name may itself hold a line break, so a single answer is not split.
    if (!multiple) {
        picked.paths.emplace_back(std::string(output));
        return picked;
    }
    std::size_t start = 0;
    // With <=, an empty last line is still visited and refused: "a\n" leaves start at 2, equal to
    // the size. For "a\nb" the starts are 0 and 2, then 4 ends the loop.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        if (line.empty()) {
            return mv_base::Error::format("zenity answered \"{}\", which holds an empty line", shown_text(output));
        }
        picked.paths.emplace_back(std::string(line));
        start = end + 1;
    }
    return picked;
}

void ScriptedDialog::push(mv_base::Result<Picked> answer) {
    std::lock_guard lock(m_lock);
    m_answers.push_back(std::move(answer));
}

mv_base::Result<Picked> ScriptedDialog::pick(const PickRequest& request, const mv_base::CancelToken&) {
    std::lock_guard lock(m_lock);
    // Recorded before the script is looked at, so requests that end up cancelled are listed too.
    m_requests.push_back(request);
    if (m_answers.empty()) return Picked::cancel();
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

std::vector<PickRequest> ScriptedDialog::requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

mv_base::Result<Picked> SystemDialog::pick(const PickRequest& request, const mv_base::CancelToken& cancel) {
    PickAttempt portal = m_portal.attempt(request, cancel);
    // A cancel or a failure from a portal that was reached is final; otherwise the user would face
    // a second dialog after closing the first.
    if (portal.reached) return std::move(portal.result);
    PickAttempt zenity = m_zenity.attempt(request, cancel);
    if (zenity.reached) return std::move(zenity.result);
    // Attempts that were not reached carry an error in result, so error() can be read on both.
    return mv_base::Error::format(
        "no file chooser is available: the desktop portal did not answer ({}), and zenity could not be started ({})",
        portal.result.error(), zenity.result.error());
}

}  // namespace mv_ui
