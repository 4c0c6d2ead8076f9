#include "mv_platform/net_interfaces.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

// Every Linux machine, container or network namespace has a loopback
// interface; its IPv4 address is the one entry a test can count on.
TEST(NetInterfaces, TheLoopbackAddressIsListedWithItsNetmask) {
    auto list = list_interface_addresses();
    ASSERT_TRUE(list.ok()) << list.error().message();
    const Ipv4InterfaceAddress loopback{{{127, 0, 0, 1}}, {{255, 0, 0, 0}}};
    const bool found = std::any_of(list->begin(), list->end(), [&](const InterfaceAddress& a) {
        const auto* v4 = std::get_if<Ipv4InterfaceAddress>(&a.address);
        return v4 && *v4 == loopback && !a.interface.empty();
    });
    EXPECT_TRUE(found);
}

TEST(NetInterfaces, AddressesPrintAsDottedQuads) {
    EXPECT_EQ((Ipv4Address{{192, 168, 1, 5}}).to_string(), "192.168.1.5");
    EXPECT_EQ(Ipv4Address::from_value(0xE00000FBu), (Ipv4Address{{224, 0, 0, 251}}));
    EXPECT_EQ((Ipv4Address{{10, 0, 0, 1}}).value(), 0x0A000001u);
}

}  // namespace
}  // namespace mv_platform
