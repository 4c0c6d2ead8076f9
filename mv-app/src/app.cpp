#include "mirava/app.hpp"

#include <cstdio>
#include <string_view>

namespace mirava {

int run_main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::puts("mirava: eye + lip tracking to VRChat (Unified Expressions over OSC)");
            return 0;
        }
    }
    std::fputs("Error: nothing to run yet (see --help)\n", stderr);
    return 1;
}

}  // namespace mirava
