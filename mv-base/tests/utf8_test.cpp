/*
 * Checks that the lossy UTF-8 conversion puts one U+FFFD in place of each maximal invalid part and
 * leaves valid text alone. A table pins hand-written results for both the returning and the
 * appending form. A sweep then compares the appending form with a slower reference built on the
 * validator, which cuts the input at each reported error. The reference is only as good as the
 * validator, so the table's literal results anchor both.
 */
#include "mv_base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mv_base::append_utf8_lossy;
using mv_base::utf8_lossy;
using mv_base::validate_utf8;

// The replacement spelled out through the validator's report, step by step:
// the one-pass decoder must agree with it on every input.
std::string lossy_by_validation(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        auto err = validate_utf8(bytes);
        if (!err) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, err->valid_up_to));
        out.append("\xEF\xBF\xBD");
        // Without an error_len the input ended inside a sequence, so all that is left is dropped
        // under one replacement: "ok\xE2\x82" has valid_up_to 2 and skips 4 - 2 = 2 bytes.
        const size_t skip = err->error_len.value_or(bytes.size() - err->valid_up_to);
        bytes.remove_prefix(err->valid_up_to + skip);
    }
    return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"ASCII stays", "plain", "plain"},
        {"valid multi-byte stays", "k\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80", "k\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"a byte that never leads", "\xC0\xC1\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong three-byte start", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a broken sequence is one replacement", "\xF0\x9F\x98z", "\xEF\xBF\xBDz"},
        {"a sequence cut off by the end", "ok\xE2\x82", "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Text already in the target must survive the append.
        std::string appended = "prefix";
        append_utf8_lossy(appended, c.in);
        EXPECT_EQ(appended, "prefix" + c.out);
    }
}

// Every lead byte with every second byte, and the cut-off and overlong cases
// after them.
TEST(Utf8Lossy, OnePassDecoderAgreesWithTheValidatorOnEveryShortSequence) {
    std::vector<std::string> inputs;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char ca = static_cast<char>(a);
            const char cb = static_cast<char>(b);
            inputs.push_back({ca, cb});
            // The tails let a pair become a whole three-byte sequence (E2 82 80) or a four-byte
            // one broken by 'z' (F0 9F 80).
            inputs.push_back({ca, cb, '\x80', 'z'});
            // Here F0 9F gets its full four bytes.
            inputs.push_back({ca, cb, '\xBF', '\x80'});
            // The leading 'q' makes valid_up_to nonzero, and C0 interrupts whatever the pair
            // began.
            inputs.push_back({'q', ca, cb, '\xC0'});
        }
    }
    for (const auto& in : inputs) {
        std::string ours = "prefix";
        append_utf8_lossy(ours, in);
        ASSERT_EQ(ours, "prefix" + lossy_by_validation(in)) << ::testing::PrintToString(in);
        // No reported error means the output is valid UTF-8.
        ASSERT_FALSE(validate_utf8(ours)) << ::testing::PrintToString(in);
    }
}

}  // namespace
