#pragma once

// Runs Debian's protoc on the test schema (data/omnicept.proto).

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

namespace omnicept::testing {

inline const std::string kDataDir = MIRAVA_TEST_DATA;

inline bool have_protoc() { return std::filesystem::exists("/usr/bin/protoc"); }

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

inline std::string protoc_command(const std::string& args) {
    return "/usr/bin/protoc -I'" + kDataDir + "' -I/usr/include " + args + " '" + kDataDir + "/omnicept.proto'";
}

// A folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/omnicept-test-XXXXXX";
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

}  // namespace omnicept::testing
