// The window benchmarks' display: an Xvfb of their own, started once.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../testing/include/mirava_testing/peers.hpp"

namespace {

struct BenchDisplay {
    std::unique_ptr<mirava_testing::Child> xvfb;
    bool ok = false;
    // `screen` as Xvfb takes it ("1600x1000x24"). With `use_desktop`, a
    // DISPLAY already set is used instead.
    BenchDisplay(const std::string& screen, bool use_desktop) {
        using namespace std::chrono_literals;
        if (use_desktop && std::getenv("DISPLAY")) {
            ok = true;
            return;
        }
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        xvfb = std::make_unique<mirava_testing::Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
        auto n = xvfb->line(20s);
        if (!n) return;
        ::setenv("DISPLAY", (":" + *n).c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        ok = true;
    }
};

}  // namespace
