#pragma once

// A settings table written as TOML text in a test; text that does not parse
// fails the test and gives an empty table.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "mv_formats/toml_read.hpp"

namespace mirava_testing {

inline mv_formats::TomlTable toml(std::string_view text) {
    auto parsed = mv_formats::parse_toml_value(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? std::move(parsed).value() : mv_formats::TomlTable{};
}

}  // namespace mirava_testing
