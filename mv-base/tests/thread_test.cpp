// test-labels: unit tsan
#include "mv_base/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv_base {
namespace {

using namespace std::chrono_literals;

std::string current_os_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadName, IsCutToFifteenBytesAtACharacterBoundary) {
    const struct {
        const char* what;
        std::string name;
        std::string os;
    } cases[] = {
        {"short", "fusion", "fusion"},
        {"empty", "", ""},
        {"exactly fifteen bytes", "vrchat-oscquery", "vrchat-oscquery"},
        {"longer", "provider:steamlink_eyes", "provider:steaml"},
        // "provider:kamerä": the 15th byte is the first half of "ä".
        {"two-byte character across the cut", "provider:kamer\xC3\xA4x", "provider:kamer"},
        {"two-byte character ending at the cut", "provider:kame\xC3\xA4x", "provider:kame\xC3\xA4"},
        {"three-byte character across the cut", "provider:kame\xE2\x82\xAC", "provider:kame"},
        {"four-byte character across the cut", "provider:kam\xF0\x9F\x98\x80", "provider:kam"},
        {"four-byte character ending at the cut", "provider:ka\xF0\x9F\x98\x80z", "provider:ka\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(os_thread_name(c.name), c.os);
    }
}

TEST(SpawnThread, NamesTheThreadBeforeTheBodyRunsAndBeforeTheStartReturns) {
    std::string seen;
    {
        auto thread = spawn_thread("provider:steamlink_eyes", [&seen](const CancelToken& stop) {
            seen = current_os_name();
            (void)stop.wait_for(1h);
        });
        ASSERT_TRUE(thread.ok());
        char outside[32] = {};
        ASSERT_EQ(pthread_getname_np(thread->native_handle(), outside, sizeof outside), 0);
        EXPECT_STREQ(outside, "provider:steaml");
    }
    EXPECT_EQ(seen, "provider:steaml");
}

TEST(SpawnThread, DroppingTheHandleStopsTheBodyAndWaitsForIt) {
    std::atomic<bool> started{false};
    std::atomic<bool> woke{false};
    std::atomic<bool> returned{false};
    {
        auto thread = spawn_thread("waiter", [&](const CancelToken& stop) {
            started = true;
            woke = stop.wait_for(1h);
            returned = true;
        });
        ASSERT_TRUE(thread.ok());
        while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(woke);
    EXPECT_TRUE(returned);
}

TEST(SpawnThread, TheBodyStopsOnTheTokenItWasGiven) {
    CancelToken parent;
    std::atomic<bool> woke{false};
    auto thread = spawn_thread("child", [&](const CancelToken& stop) { woke = stop.wait_for(1h); }, parent.child());
    ASSERT_TRUE(thread.ok());
    parent.cancel();
    thread->join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(thread->finished());
    EXPECT_FALSE(thread->panicked());
}

// What the body captured is released on its thread, before the handle says
// it finished.
TEST(SpawnThread, ReleasesTheBodyOnItsOwnThreadBeforeItCountsAsFinished) {
    struct Marker {
        Marker(std::shared_ptr<std::atomic<bool>> flag, std::thread::id id) : on_own_thread(std::move(flag)), owner(id) {}
        Marker(Marker&&) noexcept = default;  // the moved-from one says nothing
        std::shared_ptr<std::atomic<bool>> on_own_thread;
        std::thread::id owner;
        ~Marker() {
            if (on_own_thread) *on_own_thread = std::this_thread::get_id() != owner;
        }
    };
    auto released_there = std::make_shared<std::atomic<bool>>(false);
    Marker marker(released_there, std::this_thread::get_id());
    auto thread = spawn_thread("release", [m = std::move(marker)] {});
    ASSERT_TRUE(thread.ok());
    while (!thread->finished()) std::this_thread::yield();
    EXPECT_TRUE(*released_there);
}

TEST(SpawnThread, AnExceptionEndsOnlyItsThreadAndIsReported) {
    auto thread = spawn_thread("thrower", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread.ok());
    thread->join();
    EXPECT_TRUE(thread->finished());
    EXPECT_TRUE(thread->panicked());
}

// A body that drops the last owner of its own handle must not wait for
// itself.
TEST(SpawnThread, AHandleDroppedOnItsOwnThreadLetsTheThreadGo) {
    auto holder = std::make_shared<Thread>();
    std::atomic<bool> handed{false};
    std::atomic<bool> done{false};
    auto thread = spawn_thread("self-drop", [&, holder]() mutable {
        while (!handed) std::this_thread::yield();
        *holder = Thread();  // the handle of this very thread
        done = true;
    });
    ASSERT_TRUE(thread.ok());
    *holder = std::move(thread).value();
    handed = true;
    while (!done) std::this_thread::yield();
    holder.reset();
}

// The exit path must know whether a thread it let go of still runs.
TEST(SpawnThread, AThreadLetGoCountsAsLeftRunningUntilItsBodyEnds) {
    // Threads other tests let go of end first.
    ASSERT_TRUE(wait_for_threads_left_running(10s));
    CancelToken release;
    auto busy = spawn_thread("busy", [release] { (void)release.wait_for(1h); });
    ASSERT_TRUE(busy.ok());
    busy->detach();
    EXPECT_EQ(threads_left_running(), 1u);
    EXPECT_FALSE(wait_for_threads_left_running(20ms));
    release.cancel();
    EXPECT_TRUE(wait_for_threads_left_running(10s));

    // One that already ended when let go is not counted, and a joined one
    // never is.
    auto quick = spawn_thread("quick", [] {});
    ASSERT_TRUE(quick.ok());
    while (!quick->finished()) std::this_thread::yield();
    quick->detach();
    auto joined = spawn_thread("joined", [] {});
    ASSERT_TRUE(joined.ok());
    joined->join();
    EXPECT_EQ(threads_left_running(), 0u);
}

TEST(SpawnThread, MovingAHandleOntoARunningOneStopsAndJoinsTheOld) {
    std::atomic<bool> first_ended{false};
    auto first = spawn_thread("first", [&](const CancelToken& stop) {
        (void)stop.wait_for(1h);
        first_ended = true;
    });
    ASSERT_TRUE(first.ok());
    Thread held = std::move(first).value();
    held = Thread();
    EXPECT_TRUE(first_ended);
    EXPECT_FALSE(held.joinable());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MV_SANITIZED 1
#endif
#endif

// With no address space left for a stack the start fails as an OS error,
// not an exception. Run in a child process: the limit must not outlive it.
TEST(SpawnThread, AThreadThatCannotStartIsAnOsError) {
#ifdef MV_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves the address space this test limits";
#else
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        const rlimit limit{now + (1u << 20), now + (1u << 20)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        // Stacks the process kept from threads that ended are handed out
        // first; threads that stay running use them up.
        CancelToken hold;
        std::vector<Thread> running;
        for (int i = 0; i < 64; ++i) {
            auto thread = spawn_thread("no-room", [](const CancelToken& stop) { (void)stop.wait_for(1h); }, hold);
            if (!thread.ok()) {
                hold.cancel();
                running.clear();
                ::_exit(thread.error().os_code() == EAGAIN && thread.error().kind() == ErrorKind::Os ? 0 : 2);
            }
            running.push_back(std::move(thread).value());
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the thread started; 2: another error; 3: no limit";
#endif
}

}  // namespace
}  // namespace mv_base
