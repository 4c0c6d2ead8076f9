/*
 * Plays a scripted tracker camera from shared script structs that a test fills in beforehand and
 * reads back afterwards. The provider lists devices and opens a driver on the camera script stored
 * under the device's link; the driver passes control traffic to the unit and serves frames from a
 * queue. Writes move the unit's command and poll counters, and those counters decide what the
 * following reads answer.
 */
#include "support/scripted_driver.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vive_facial_tracker::testing {

using mv_base::Error;
using mv_base::Result;

Result<void> ScriptedUnit::set(std::span<const uint8_t> data) {
    auto& s = *m_script;
    if (data.size() != s.length) return Error::format("set of {} bytes on a {}-byte control", data.size(), s.length);
    // Recorded before a refusal is decided, so refused writes count too. With failing_sets at 2,
    // the sizes 1 and 2 are refused and the third write succeeds. A buffer of the wrong length
    // returns earlier and is not recorded.
    s.sets.emplace_back(data.begin(), data.end());
    if (s.on_set) s.on_set(data);
    if (static_cast<int>(s.sets.size()) <= s.failing_sets) return Error::format("set refused {}", s.sets.size());
    ++s.commands;
    s.polls = 0;
    return {};
}

Result<void> ScriptedUnit::get(std::span<uint8_t> data) {
    auto& s = *m_script;
    if (data.size() != s.length) return Error::format("get of {} bytes on a {}-byte control", data.size(), s.length);
    s.gets_in.emplace_back(data.begin(), data.end());
    ++s.polls;
    // A reply function takes over completely: neither get_error nor the default answer is looked
    // at. The buffer still holds what the caller passed in, already recorded.
    if (s.reply) return s.reply(data, s.commands, s.polls);
    if (s.get_error) return Error::message(*s.get_error);
    std::fill(data.begin(), data.end(), 0);
    // With answered_commands at 3, commands 1 to 3 are answered and from the fourth on each reply
    // stays all zeros.
    const bool silent = s.answered_commands && s.commands > *s.answered_commands;
    if (!silent && s.answer_at_poll > 0 && s.polls >= s.answer_at_poll) {
        data[0] = 'V';
        for (size_t i = 1; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    }
    return {};
}

Result<void> ScriptedDriver::set(std::span<const uint8_t> data) {
    // Logged before the unit checks the buffer, so a refused write shows up among the events as
    // well.
    m_script->events.push_back("set " + byte_list(data.first(std::min<size_t>(data.size(), 5))));
    return m_unit.set(data);
}

Result<uint32_t> ScriptedDriver::start_stream() {
    m_script->stream_event("start_stream");
    // Failed starts are counted too: with failing_start at 2, the first start succeeds, the second
    // fails and a third succeeds again.
    ++m_script->starts;
    if (m_script->failing_start && *m_script->failing_start == m_script->starts) return Error::message("start refused");
    return m_script->stride;
}

Result<std::optional<std::vector<uint8_t>>> ScriptedDriver::read_frame(std::chrono::milliseconds timeout) {
    m_script->events.push_back("read_frame");
    if (m_script->frames.empty()) {
        if (m_script->clock) m_script->clock->sleep_for(timeout);
        return std::optional<std::vector<uint8_t>>();
    }
    // An entry is itself a result, so a queued error or empty frame comes out here in its turn.
    auto next = std::move(m_script->frames.front());
    m_script->frames.pop_front();
    return next;
}

void ScriptedProvider::add(TrackerDevice device, std::shared_ptr<CameraScript> camera) {
    // The link is read here as the key, so this must come before the device is moved into the
    // list.
    cameras[device.symbolic_link] = std::move(camera);
    devices.push_back(std::move(device));
}

Result<std::vector<TrackerDevice>> ScriptedProvider::enumerate_trackers() {
    ++enumerations;
    if (enumerate_error) return Error::message(*enumerate_error);
    return devices;
}

Result<std::unique_ptr<CameraDriver>> ScriptedProvider::open_tracker_camera(const TrackerDevice& device) {
    opened.push_back(device.symbolic_link);
    if (open_error) return Error::message(*open_error);
    auto it = cameras.find(device.symbolic_link);
    if (it == cameras.end()) return Error::format("tracker {} disappeared", device.symbolic_link);
    return std::unique_ptr<CameraDriver>(std::make_unique<ScriptedDriver>(it->second));
}

TrackerDevice tracker(std::string link, std::string name) {
    return TrackerDevice{std::move(link), std::move(name), 0x0BB4, 0x0321};
}

std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 800);
    return out;
}

}  // namespace vive_facial_tracker::testing
