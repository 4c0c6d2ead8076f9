/*
 * Checks how the text of an address setting becomes an IP address at three levels. The parser
 * returns an optional, validation adds an issue under the setting's key, and the build step
 * returns the address or an error chain. The text localhost is refused at all three, so a host
 * name never passes for an address.
 */
#include "mv_providers/network_settings.hpp"

#include <string>
#include <vector>

#include "mv_base/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv_providers {
namespace {

using mv_formats::TomlTable;
using mv_formats::TomlValue;

TEST(IpAddressSetting, OnlyWholeLiteralsParse) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"FE80:0:0:0:0:0:0:1", "fe80::1"},
        {"::ffff:192.168.0.1", "::ffff:192.168.0.1"},
    };
    // The result is compared in its canonical text, so upper case and written-out zeros are
    // normalised: FE80:0:0:0:0:0:0:1 becomes fe80::1.
    for (const auto& [text, canonical] : accepted) {
        const auto address = parse_ip_address(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(address->to_string(), canonical);
    }
    EXPECT_EQ(parse_ip_address("10.1.2.3")->family, IpAddress::Family::V4);
    EXPECT_EQ(parse_ip_address("::1")->family, IpAddress::Family::V6);

    const std::vector<std::string> refused = {
        "",          "localhost",       "example.com",    "127.0.0.1:11111", "[::1]",       "[::1]:9000",
        " 127.0.0.1", "127.0.0.1 ",     "127.0.0.1\n",    "1.2.3",           "1.2.3.4.5",   "256.0.0.1",
        "01.2.3.4",  "fe80::1%eth0",    "::1::2",         "0x7f.0.0.1",      "2130706433",
        std::string("127.0.0.1\0junk", 14),
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_ip_address(text)) << text;
}

TEST(IpAddressSetting, ValidationNamesTheKey) {
    // A number in place of text and a missing key give the same issue as text that does not parse.
    const std::vector<std::pair<TomlTable, bool>> cases = {
        {{{"address", TomlValue("0.0.0.0")}}, true},
        {{{"address", TomlValue("::")}}, true},
        {{{"address", TomlValue("localhost")}}, false},
        {{{"address", TomlValue(5)}}, false},
        {{}, false},
    };
    for (const auto& [settings, valid] : cases) {
        mv_core::SettingIssues issues;
        check_address_setting(settings, issues);
        if (valid) {
            EXPECT_TRUE(issues.empty());
        } else {
            EXPECT_EQ(issues, (mv_core::SettingIssues{{"address", "not an IP address"}}));
        }
    }
    mv_core::SettingIssues issues;
    // The optional third argument replaces the default message; the key stays address.
    check_address_setting({{"address", TomlValue("phone")}}, issues, "not an IP address (e.g. 0.0.0.0)");
    EXPECT_EQ(issues, (mv_core::SettingIssues{{"address", "not an IP address (e.g. 0.0.0.0)"}}));
}

TEST(IpAddressSetting, BuildErrorIsTheAddressContextOverTheParseMessage) {
    auto bad = address_from_setting("localhost");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "address");
    EXPECT_EQ(mv_base::format_error_chain(bad.error()), "address: invalid IP address syntax");

    auto good = address_from_setting("127.0.0.1");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace mv_providers
