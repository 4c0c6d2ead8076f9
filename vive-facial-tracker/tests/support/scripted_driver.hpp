#pragma once

// A scripted tracker standing in for the device: an extension unit that
// records every buffer written and plays replies from a script, a camera
// driver over it with a queue of frames, a driver provider with a device
// list, and a clock whose sleeps only move its own time on.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vive_facial_tracker/device.hpp"
#include "vive_facial_tracker/driver.hpp"
#include "vive_facial_tracker/protocol.hpp"

namespace vive_facial_tracker::testing {

class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return m_now; }
    void sleep_for(std::chrono::microseconds duration) override {
        m_now += duration;
        sleeps.push_back(duration);
    }

    std::vector<std::chrono::microseconds> sleeps;

private:
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

// The unit's script and what it saw. A command is counted from each
// successful `set`; polls are counted from 1 after it.
struct UnitScript {
    size_t length = 384;
    // Every buffer handed to `set`, successful or not.
    std::vector<std::vector<uint8_t>> sets;
    // Every buffer as handed to `get`, before the unit wrote its reply.
    std::vector<std::vector<uint8_t>> gets_in;
    // Answer "V" at this poll of each command (0: never).
    int answer_at_poll = 1;
    // Commands answered before the unit goes silent (replies of zeros).
    std::optional<int> answered_commands;
    // The first this many `set` calls fail with "set refused N".
    int failing_sets = 0;
    // Every `get` fails with this text.
    std::optional<std::string> get_error;
    // Replaces the reply above when set; `poll` counts from 1.
    std::function<mv_base::Result<void>(std::span<uint8_t> reply, int command, int poll)> reply;
    // Called on every `set`, with the buffer.
    std::function<void(std::span<const uint8_t>)> on_set;

    int commands = 0;  // successful sets
    int polls = 0;     // gets since the last successful set
};

class ScriptedUnit : public ExtensionUnit {
public:
    explicit ScriptedUnit(std::shared_ptr<UnitScript> script) : m_script(std::move(script)) {}
    size_t control_len() const override { return m_script->length; }
    mv_base::Result<void> set(std::span<const uint8_t> data) override;
    mv_base::Result<void> get(std::span<uint8_t> data) override;
    UnitScript& script() { return *m_script; }

private:
    std::shared_ptr<UnitScript> m_script;
};

// A camera's script: the frames it delivers and the calls it saw.
struct CameraScript {
    std::shared_ptr<UnitScript> unit = std::make_shared<UnitScript>();
    uint32_t stride = 800;
    // Delivered in order by read_frame; an empty queue delivers nothing.
    std::deque<mv_base::Result<std::optional<std::vector<uint8_t>>>> frames;
    // When set, a read of an empty queue waits its whole time on it, as a
    // camera with nothing to give does.
    Clock* clock = nullptr;
    // Fails the n-th (from 1) start_stream with "start refused".
    std::optional<int> failing_start;
    // "start_stream", "stop_stream", "read_frame", "set <first 5 bytes>", "closed", in order.
    std::vector<std::string> events;
    // Called with each stream event ("start_stream", "stop_stream", "closed").
    std::function<void(const std::string&)> on_stream_event;
    int starts = 0;

    void stream_event(std::string event) {
        if (on_stream_event) on_stream_event(event);
        events.push_back(std::move(event));
    }
};

class ScriptedDriver final : public CameraDriver {
public:
    explicit ScriptedDriver(std::shared_ptr<CameraScript> script)
        : m_script(std::move(script)), m_unit(m_script->unit) {}
    ~ScriptedDriver() override { m_script->stream_event("closed"); }
    size_t control_len() const override { return m_unit.control_len(); }
    mv_base::Result<void> set(std::span<const uint8_t> data) override;
    mv_base::Result<void> get(std::span<uint8_t> data) override { return m_unit.get(data); }
    mv_base::Result<uint32_t> start_stream() override;
    mv_base::Result<std::optional<std::vector<uint8_t>>> read_frame(std::chrono::milliseconds timeout) override;
    void stop_stream() override { m_script->stream_event("stop_stream"); }

private:
    std::shared_ptr<CameraScript> m_script;
    ScriptedUnit m_unit;
};

class ScriptedProvider final : public DriverProvider {
public:
    // One camera script per device, by symbolic link.
    void add(TrackerDevice device, std::shared_ptr<CameraScript> camera = std::make_shared<CameraScript>());

    mv_base::Result<std::vector<TrackerDevice>> enumerate_trackers() override;
    mv_base::Result<std::unique_ptr<CameraDriver>> open_tracker_camera(const TrackerDevice& device) override;

    std::vector<TrackerDevice> devices;
    std::map<std::string, std::shared_ptr<CameraScript>> cameras;
    std::optional<std::string> enumerate_error;
    std::optional<std::string> open_error;
    int enumerations = 0;
    std::vector<std::string> opened;  // symbolic links, in order
};

// A tracker device with the usual ids and the given link and name.
TrackerDevice tracker(std::string link, std::string name);

// A frame buffer of `size` bytes whose byte i is (i * 7 + i / 800) & 0xFF, so
// a shifted or cut row shows.
std::vector<uint8_t> patterned(size_t size);

}  // namespace vive_facial_tracker::testing
