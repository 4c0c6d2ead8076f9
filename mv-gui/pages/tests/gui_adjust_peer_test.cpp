// test-labels: peer
// A rule card over a real runtime: the demo provider feeds a `vrchat`
// consumer that sends to oscdump on loopback. Dragging the jaw rule's
// multiplier to 0 silences JawOpen on the wire before the release saves, and
// forgetting the learned ranges moves fusion to a new range generation
// without touching the file.

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "adjust_fixture.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"

namespace mv_gui::testing {
namespace {

using mirava_testing::Child;
using namespace std::chrono_literals;

class gui_adjust_peer : public AdjustFixture {
protected:
    void start() {
        port = mirava_testing::start_oscdump(dump);
        ASSERT_TRUE(port) << "oscdump (liblo-tools) is needed";
        open_cards(fmt::format(R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
host = "127.0.0.1"
port = {}

[adjustments.jaw]
targets = ["JawOpen"]
range = "observed"
)",
                               port),
                   true);
    }
    void TearDown() override {
        AdjustFixture::TearDown();
        dump.reset();
    }
    // The next JawOpen value oscdump prints within `within`.
    std::optional<float> next_jaw_open(std::chrono::milliseconds within = 5s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto line = dump->line(100ms);
            if (!line) continue;
            const size_t at = line->find("v2/JawOpen ");
            if (at == std::string::npos) continue;
            const size_t f = line->find(" f ", at);
            if (f == std::string::npos) continue;
            return std::stof(line->substr(f + 3));
        }
        return std::nullopt;
    }
    void drain() {
        while (dump->line(0ms)) {
        }
    }

    uint16_t port = 0;
    std::optional<Child> dump;
};

TEST_F(gui_adjust_peer, ADraggedMultiplierReachesTheWireBeforeTheSave) {
    start();
    // The demo moves the jaw: some value above 0 arrives first.
    bool moving = false;
    for (int i = 0; i < 50 && !moving; ++i) {
        auto v = next_jaw_open();
        ASSERT_TRUE(v) << "no JawOpen from the vrchat consumer";
        moving = *v > 0.01f;
    }
    ASSERT_TRUE(moving);
    const std::string before = file();

    const auto b = slider_bounds("rule-m-jaw");
    ASSERT_TRUE(b);
    mv_ui::Point p{b->x + b->width / 3, b->y + b->height / 2};
    d().inject(mv_ui::MouseDown{p, mv_ui::MouseButton::Left, 1, {}});
    for (int step = 0; step < 40; ++step) {
        advance(1ms);
        p.x -= 10;
        d().inject(mv_ui::MouseMove{p, true, {}});
    }
    ASSERT_TRUE(r().sliders.drag);
    EXPECT_EQ(r().sliders.drag->value, 0.0);
    drain();
    // Scaled to nothing while the button is still held, and nothing saved.
    bool silenced = false;
    for (int i = 0; i < 50 && !silenced; ++i) {
        auto v = next_jaw_open();
        ASSERT_TRUE(v);
        silenced = *v == 0.0f;
    }
    EXPECT_TRUE(silenced);
    EXPECT_EQ(file(), before);

    d().inject(mv_ui::MouseUp{p, mv_ui::MouseButton::Left, 1, {}});
    d().run_until_idle();
    EXPECT_NE(file().find("multiplier = 0.0"), std::string::npos) << file();
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
}

TEST_F(gui_adjust_peer, ForgettingRangesMovesTheGenerationAndTheFusionParametersOnByOne) {
    start();
    const uint64_t generation = live->generation();
    const uint64_t version = live->supervisor().fusion_params().version();
    const std::string before = file();
    ASSERT_TRUE(d().click("root/cards/rule-forget-jaw"));
    d().run_until_idle();
    EXPECT_EQ(live->generation(), generation + 1);
    EXPECT_EQ(live->supervisor().fusion_params().version(), version + 1);
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(r().controller.undo_entries().empty());
}

}  // namespace
}  // namespace mv_gui::testing
