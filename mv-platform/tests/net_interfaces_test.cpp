/*
 * Lists the machine's interface addresses and checks the IPv4 address arithmetic. The listing
 * depends on the machine, so only loopback is looked for in it; the conversions and the broadcast
 * address are checked on fixed values.
 */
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
        // get_if gives null for an address of another kind, so such entries are passed over.
        return v4 && *v4 == loopback && !a.interface.empty();
    });
    EXPECT_TRUE(found);
}

TEST(NetInterfaces, AddressesPrintAsDottedQuads) {
    EXPECT_EQ((Ipv4Address{{192, 168, 1, 5}}).to_string(), "192.168.1.5");
    // The first octet is the highest byte: 0xE0 is 224 and 0xFB is 251.
    EXPECT_EQ(Ipv4Address::from_value(0xE00000FBu), (Ipv4Address{{224, 0, 0, 251}}));
    EXPECT_EQ((Ipv4Address{{10, 0, 0, 1}}).value(), 0x0A000001u);
}

TEST(NetInterfaces, BroadcastSetsEveryHostBitOfTheNetmasksPrefix) {
    using A = std::array<uint8_t, 4>;
    const struct {
        A address, mask;
        std::optional<A> want;
    } rows[] = {
        {{192, 168, 1, 20}, {255, 255, 255, 0}, A{192, 168, 1, 255}},
        {{10, 8, 3, 2}, {255, 255, 0, 0}, A{10, 8, 255, 255}},
        {{172, 16, 5, 9}, {255, 255, 255, 252}, A{172, 16, 5, 11}},
        {{10, 0, 0, 1}, {255, 255, 255, 255}, A{10, 0, 0, 1}},
        {{10, 0, 0, 1}, {0, 0, 0, 0}, std::nullopt},        // unknown
        {{10, 0, 0, 1}, {255, 0, 255, 0}, std::nullopt},    // no prefix
    };
    for (const auto& r : rows) {
        const Ipv4InterfaceAddress a{{r.address}, {r.mask}};
        const auto got = a.broadcast();
        // An assertion, so that *r.want below is read only when it holds a value.
        ASSERT_EQ(got.has_value(), r.want.has_value()) << a.address.to_string() << "/" << a.netmask.to_string();
        if (got) {
            EXPECT_EQ(got->octets, *r.want) << a.address.to_string();
        }
    }
}

}  // namespace
}  // namespace mv_platform
