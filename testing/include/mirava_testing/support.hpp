#pragma once

// Helpers shared by the test programs of every folder.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "mv_base/log.hpp"

namespace mirava_testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// How many times `what` occurs in `text`, overlapping occurrences included.
inline size_t count_occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// How many threads this process has right now.
inline size_t thread_count() {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Polls `done` until it holds or 10 s pass: a generous bound for loaded CI
// machines, where the conditions come true within milliseconds.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The standard output of a shell command, or nothing when it fails.
inline std::optional<std::string> run_shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// A folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/mirava-test-XXXXXX";
        if (::mkdtemp(tmpl)) m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sends every log record that `filter` passes to a file of its own for the
// life of the object.
class LogCapture {
public:
    explicit LogCapture(std::string filter = "info") {
        char tmpl[] = "/tmp/mirava-log-XXXXXX";
        if (::mkdtemp(tmpl)) m_dir = tmpl;
        mv_base::log::Settings settings;
        settings.filter = std::move(filter);
        settings.has_console = false;
        settings.config_file = m_dir / "mirava.toml";
        mv_base::log::init(settings);
    }
    ~LogCapture() {
        mv_base::log::init(mv_base::log::Settings{});
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return read_file(m_dir / "mirava.log"); }

private:
    std::filesystem::path m_dir;
};

}  // namespace mirava_testing
