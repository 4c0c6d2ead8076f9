#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mv_app/args.hpp"

// The bytes split on NUL are the arguments after the program path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(std::move(current));

    auto r = mv_app::parse_args(args);
    if (r.ok()) return 0;
    // Every failure is one of the three argument errors.
    const std::string& m = r.error().message();
    const auto ends_with = [&](std::string_view tail) {
        return m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (!ends_with(" needs a value") && !ends_with("' (see --help)") && m.find("is not valid UTF-8") == std::string::npos)
        std::abort();
    return 0;
}
