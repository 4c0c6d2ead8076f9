// test-labels: peer
// The fields page over the real store and a real runtime: the demo provider
// feeds a `vrchat` consumer that sends to oscdump on loopback, and the port
// is typed into its field as a user would.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "mirava_testing/peers.hpp"
#include "mirava_testing/udp_ports.hpp"
#include "pages_fixture.hpp"

namespace mv_gui::testing {
namespace {

using mirava_testing::Child;
using namespace std::chrono_literals;

constexpr std::string_view kPortField = "root/row-port/tfw:consumers.vrchat.port";

class gui_handlers_peer : public PagesFixture {
protected:
    void start() {
        first_port = mirava_testing::start_oscdump(first);
        second_port = mirava_testing::start_oscdump(second);
        ASSERT_TRUE(first_port && second_port) << "oscdump (liblo-tools) is needed";
        open(fmt::format(R"(# the window's fixture
[providers.demo]
type = "demo"

# VRChat on this machine
[consumers.vrchat]
host = "127.0.0.1"
port = {}  # where VRChat listens
rate_hz = 60.0
)",
                         first_port),
             true);
    }
    void TearDown() override {
        PagesFixture::TearDown();
        first.reset();
        second.reset();
    }
    static bool receives(Child& dump, std::chrono::milliseconds within = 5s) {
        while (dump.line(0ms)) {
        }
        return dump.line(within).has_value();
    }
    void retype(std::string_view typed) {
        ASSERT_TRUE(d().click(kPortField));
        d().run_until_idle();
        ASSERT_TRUE(d().press_key("ctrl-a"));
        type(typed);
        d().run_until_idle();
    }

    uint16_t first_port = 0, second_port = 0;
    std::optional<Child> first, second;
};

TEST_F(gui_handlers_peer, TypedPortsReachTheRunningConsumerAndUndoBringsTheFirstBack) {
    start();
    ASSERT_TRUE(receives(*first));
    const std::string before = file();

    retype("12a");
    ASSERT_TRUE(d().press_key("enter"));
    d().run_until_idle();
    EXPECT_EQ(pending_shown(), "\u201c12a\u201d is not a whole number. The old value is kept.");
    EXPECT_EQ(file(), before);

    retype(std::to_string(second_port));
    ASSERT_TRUE(d().press_key("tab"));
    d().run_until_idle();
    EXPECT_EQ(r().controller.undo_entries().size(), 1u);
    EXPECT_NE(file().find(fmt::format("port = {}  # where VRChat listens", second_port)), std::string::npos) << file();
    EXPECT_TRUE(receives(*second));

    ASSERT_TRUE(d().press_key("escape"));  // out of the address field the Tab went to
    ASSERT_TRUE(d().press_key("ctrl-z"));
    d().run_until_idle();
    EXPECT_EQ(*value(kPortKey)->as_integer(), first_port);
    EXPECT_TRUE(receives(*first));
}

}  // namespace
}  // namespace mv_gui::testing
