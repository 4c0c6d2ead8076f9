// test-labels: peer
// The consumer's form over the real store and a real runtime, its send rate
// given for this run by --set: the row shows the badge; "+" writes the next
// step, the badge goes, the file holds the value, the running consumer takes
// it and oscdump on loopback keeps receiving.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "form_fixture.hpp"
#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"

namespace mv_gui::testing {
namespace {

using mirava_testing::Child;
using namespace std::chrono_literals;

class gui_form_peer : public FormFixture {
protected:
    void TearDown() override {
        FormFixture::TearDown();
        dump.reset();
    }
    bool receives(std::chrono::milliseconds within = 5s) {
        while (dump->line(0ms)) {
        }
        return dump->line(within).has_value();
    }
    std::optional<Child> dump;
};

TEST_F(gui_form_peer, AStepOverAnOverriddenRateIsWrittenAndReachesTheConsumer) {
    const uint16_t port = mirava_testing::start_oscdump(dump);
    ASSERT_TRUE(port) << "oscdump (liblo-tools) is needed";
    open(fmt::format(R"([providers.demo]
type = "demo"

[consumers.vrchat]
type = "vrchat"
host = "127.0.0.1"
port = {}
rate_hz = 60.0
)",
                     port),
         {"consumers.vrchat.rate_hz=30"}, true);
    shown.key_path = {"consumers", "vrchat"};
    frames();
    ASSERT_TRUE(receives());

    const std::string badge = path_of("ov-consumers.vrchat.rate_hz");
    ASSERT_NE(badge, "<none>");
    EXPECT_EQ(texts_under(badge), "Overridden");
    EXPECT_NE(texts_of("row-consumers.vrchat.rate_hz").find("30"), std::string::npos);

    ASSERT_TRUE(click_id("inc-consumers.vrchat.rate_hz"));
    frames();
    EXPECT_EQ(path_of("ov-consumers.vrchat.rate_hz"), "<none>");
    EXPECT_NE(file().find("rate_hz = 31"), std::string::npos) << file();
    EXPECT_TRUE(r().controller.store().overrides.entries.empty());
    const auto& running = live->config().consumers.at("vrchat").settings;
    ASSERT_TRUE(mv_formats::toml_table_get(running, "rate_hz"));
    EXPECT_EQ(*mv_formats::toml_table_get(running, "rate_hz")->as_float(), 31.0);
    EXPECT_TRUE(receives());
}

}  // namespace
}  // namespace mv_gui::testing
