// Writes a synthetic SRanipal install: a TVM graph JSON and parameter file of
// the lip network's shape with random weights, under
// <dir>/model/LPrediction/. Nothing of SRanipal itself is used.
//
//   make_sranipal_fixture <dir> [--utf16] [--seed N] [--hidden N]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/tvm_fixture.hpp"

int main(int argc, char** argv) {
    const char* dir = nullptr;
    bool utf16 = false;
    unsigned long seed = 1;
    unsigned long hidden = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--utf16") {
            utf16 = true;
        } else if ((a == "--seed" || a == "--hidden") && i + 1 < argc) {
            (a == "--seed" ? seed : hidden) = std::strtoul(argv[++i], nullptr, 10);
        } else if (!dir && !a.starts_with("-")) {
            dir = argv[i];
        } else {
            dir = nullptr;
            break;
        }
    }
    if (!dir || hidden == 0) {
        std::fputs("usage: make_sranipal_fixture <dir> [--utf16] [--seed N] [--hidden N]\n", stderr);
        return 2;
    }
    const auto model = sranipal_testing::make_lip_fixture(static_cast<uint32_t>(seed), hidden);
    sranipal_testing::write_install(dir, model, utf16);
    std::printf("wrote a synthetic SRanipal install in %s\n", dir);
    return 0;
}
