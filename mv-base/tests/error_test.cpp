/*
 * Checks how errors are built, wrapped in context, printed and passed on through results. Most
 * tests make an error from a message or a real errno, add context around it and compare the
 * one-line chain or the multi-line report with the exact text. The rest cover the propagation
 * macros, explicit cloning and the program's end when the value of a failed result is read.
 */
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "mv_base/result.hpp"

namespace mv_base {
namespace {

// Copying has to be asked for through clone(); the move must not throw, so that containers can
// move errors when they grow.
static_assert(!std::is_copy_constructible_v<Error>);
static_assert(std::is_nothrow_move_constructible_v<Error>);

Result<int> fails_with(const char* text) { return Error::message(text); }

TEST(Error, PrintsAPlainMessageWithoutCauses) {
    Error e = Error::message("no config");
    EXPECT_EQ(format_error_chain(e), "no config");
    EXPECT_EQ(format_error_report(e), "no config");
}

TEST(Error, PrintsOneCauseUnnumbered) {
    Error e = Error::message("disk full").context("writing /tmp/x");
    EXPECT_EQ(format_error_chain(e), "writing /tmp/x: disk full");
    EXPECT_EQ(format_error_report(e), "writing /tmp/x\n\nCaused by:\n    disk full");
}

TEST(Error, NumbersTwoOrMoreCausesFromZero) {
    // Each context wraps what was there, so the one added last prints first. The outermost text is
    // the headline and gets no number, which makes "b" cause 0.
    Error e = Error::message("c").context("b").context("a");
    EXPECT_EQ(format_error_chain(e), "a: b: c");
    EXPECT_EQ(format_error_report(e), "a\n\nCaused by:\n    0: b\n    1: c");
}

TEST(Error, IndentsContinuationLinesOfACause) {
    Error one = Error::message("line 1\nline 2\n").context("parsing f");
    EXPECT_EQ(format_error_report(one), "parsing f\n\nCaused by:\n    line 1\n    line 2\n");
    // Under a numbered cause the continuation is indented by seven: four for the block and three
    // for the width of "1: ".
    Error two = Error::message("x\ny").context("b").context("a");
    EXPECT_EQ(format_error_report(two), "a\n\nCaused by:\n    0: b\n    1: x\n       y");
}

TEST(Error, ReportsARealOsFailureWithItsCode) {
    errno = 0;
    int fd = ::open("/nonexistent-dir/mirava.toml", O_RDONLY);
    ASSERT_EQ(fd, -1);
    Result<int> r = with_writing_context(Result<int>(Error::from_errno(errno)), "/nonexistent-dir/x.tmp");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(format_error_chain(r.error()),
              "writing /nonexistent-dir/x.tmp: No such file or directory (os error 2)");
    // The kind and the code come from the inner error and are still found through the context
    // wrapped around it.
    EXPECT_TRUE(r.error().has_kind(ErrorKind::Os));
    EXPECT_FALSE(r.error().has_kind(ErrorKind::Toml));
    EXPECT_EQ(r.error().os_code(), ENOENT);
}

TEST(Error, PathContextsUseTheirPhrases) {
    // Makes a new failure for each call, since an error can't be copied and every wrapper takes
    // its result over.
    auto fail = [] { return Result<void>(Error::message("x")); };
    EXPECT_EQ(format_error_chain(with_parsing_context(fail(), "a.toml").error()), "parsing a.toml: x");
    EXPECT_EQ(format_error_chain(with_creating_context(fail(), "d").error()), "creating d: x");
    EXPECT_EQ(format_error_chain(with_backup_context(fail(), "a.toml.bak").error()),
              "backing up to a.toml.bak: x");
    EXPECT_EQ(format_error_chain(with_replacing_context(fail(), "a.toml").error()), "replacing a.toml: x");
    EXPECT_EQ(format_error_chain(with_static_context(fail(), "Ctrl+C handler").error()),
              "Ctrl+C handler: x");
}

TEST(Error, ContextIsBuiltOnlyOnFailure) {
    // Counts the calls of the context builder, which must stay at 0 for a good result so that
    // success never pays for the text.
    int built = 0;
    auto make = [&] { ++built; return std::string("ctx"); };
    Result<int> good = with_context(Result<int>(5), make);
    EXPECT_EQ(good.value(), 5);
    EXPECT_EQ(built, 0);
    Result<int> bad = with_context(fails_with("boom"), make);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(format_error_chain(bad.error()), "ctx: boom");
}

TEST(Error, PathTextReplacesInvalidBytes) {
    // The literals are split before "c" because it is a hex digit and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(path_text(std::filesystem::path("/a/b\xff" "c")), "/a/b\xEF\xBF\xBD" "c");
    EXPECT_EQ(path_text(std::filesystem::path("/ü/x")), "/ü/x");
}

Result<int> add_one(Result<int> in, int* context_built) {
    // The comma expression counts how often the context is evaluated. On failure the macro returns
    // from add_one, so the addition is never reached.
    int v = MV_TRY_CONTEXT(std::move(in), (++*context_built, "adding one"));
    return v + 1;
}

Result<void> run_void(bool fail) {
    // A failure returns from here with its error; a success falls through to the empty result
    // below.
    MV_TRY(fail ? Result<void>(Error::message("nope")) : Result<void>());
    return {};
}

TEST(Error, TryMacrosPropagateAndAddContext) {
    int built = 0;
    EXPECT_EQ(add_one(41, &built).value(), 42);
    EXPECT_EQ(built, 0);
    auto r = add_one(Error::message("bad input"), &built);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(format_error_chain(r.error()), "adding one: bad input");
    EXPECT_TRUE(run_void(false).ok());
    EXPECT_EQ(run_void(true).error().message(), "nope");
}

TEST(Error, ReadingTheValueOfAFailedResultEndsTheProgramNamingTheError) {
    // Runs each death test in a freshly started copy of the test program instead of a bare fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Result<int> failed = Error::message("disk full").context("saving");
            (void)failed.value();
        },
        "the value of a failed result was read: saving: disk full");
    EXPECT_DEATH(
        {
            Result<void> failed = Error::message("no socket");
            failed.value();
        },
        "the value of a failed result was read: no socket");
}

TEST(Error, CloneIsAnExplicitDeepCopy) {
    Error a = Error::message("c").context("b");
    Error b = a.clone();
    // Moving the original away after the clone shows that the two share nothing: both still print
    // the whole chain.
    Error moved = std::move(a);
    EXPECT_EQ(format_error_chain(b), "b: c");
    EXPECT_EQ(format_error_chain(moved), "b: c");
}

}  // namespace
}  // namespace mv_base
