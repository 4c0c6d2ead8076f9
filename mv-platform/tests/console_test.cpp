#include "mv_platform/console.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mv_platform {
namespace {

TEST(Console, UsableHandleKinds) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    char tmpl[] = "/tmp/mirava-console-XXXXXX";
    const int file = ::mkstemp(tmpl);
    ASSERT_GE(file, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);

    EXPECT_TRUE(usable_std_handle(p[1]));
    EXPECT_TRUE(usable_std_handle(s[0]));
    EXPECT_TRUE(usable_std_handle(file));
    EXPECT_TRUE(usable_std_handle(terminal));
    // What is written there is lost, so it is no console.
    EXPECT_FALSE(usable_std_handle(null));
    EXPECT_FALSE(usable_std_handle(dir));
    EXPECT_FALSE(usable_std_handle(-1));

    const int closed = p[0];
    ::close(closed);
    EXPECT_FALSE(usable_std_handle(closed));

    for (int fd : {p[1], s[0], s[1], file, null, terminal, dir}) ::close(fd);
    ::unlink(tmpl);
}

// Started with both streams closed or on the null device (a launcher
// without a terminal), the program has no console; one stream redirected
// to a pipe is enough to have one.
TEST(Console, FlagFollowsTheStandardStreams) {
    const int out = ::dup(1), err = ::dup(2);
    ::close(1);
    ::close(2);
    const bool closed = has_console();
    const int null = ::open("/dev/null", O_WRONLY);  // lowest free: 1
    ::dup2(null, 2);
    const bool on_null = attach_console();
    int p[2];
    const bool piped = ::pipe(p) == 0;
    if (piped) ::dup2(p[1], 1);
    const bool one = attach_console();
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    if (null != 1) ::close(null);
    if (piped) {
        ::close(p[0]);
        ::close(p[1]);
    }

    EXPECT_FALSE(closed);
    EXPECT_EQ(null, 1);
    EXPECT_FALSE(on_null);
    ASSERT_TRUE(piped);
    EXPECT_TRUE(one);
    EXPECT_FALSE(alloc_console());
}

}  // namespace
}  // namespace mv_platform
