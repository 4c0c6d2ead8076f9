// test-labels: unit
// Statuses of a stream whose eye and face values arrive apart: a capability
// is Active only once its own values came, Degraded when they stop while the
// other's go on, Degraded with the stream's reason when everything stops.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mv_providers/arrival_status.hpp"

namespace mv_providers {
namespace {

using namespace std::chrono_literals;
using mv_core::CapabilitySet;
using mv_core::Instant;
using mv_core::ModuleStatus;
using mv_core::TrackingCapability;

// Steps are in milliseconds, so a gap of 1000 is still fresh and a gap of 1600 is too old.
constexpr auto kTimeout = 1s;
const std::string kSilence = "no data";

// One step: values of `carried` arrive at `at` ms, or (without carried) a
// check at `at` ms.
struct Step {
    int at;
    // No value means a check without any arrival. That differs from an empty set, which is an
    // arrival carrying neither eye nor face values and still keeps the stream alive.
    std::optional<CapabilitySet> carried;
};

ModuleStatus active() { return ModuleStatus::active(); }
ModuleStatus degraded(std::string_view reason) { return ModuleStatus::degraded(std::string(reason)); }
// The reason is taken from ArrivalStatus itself, so rewording it there does not break these cases.
const ModuleStatus kEyeStopped = degraded(ArrivalStatus::partial_reason(TrackingCapability::Eye));
const ModuleStatus kFaceStopped = degraded(ArrivalStatus::partial_reason(TrackingCapability::Lip));

// One scenario with its full expected output. Only changes are listed, so a status that is
// repeated without a change makes the case fail.
struct Case {
    const char* name;
    CapabilitySet requested;
    std::vector<Step> steps;
    // The statuses given for each capability, in order (none: no status).
    std::vector<ModuleStatus> eye;
    std::vector<ModuleStatus> lip;
};

const auto eye = CapabilitySet::eye();
const auto lip = CapabilitySet::lip();
const auto both = CapabilitySet::both();
const auto nothing = CapabilitySet::none();

// Traced for "eyes stop while the face goes on": the eyes last came at 0, so at 800 they are still
// fresh, at 1600 they are past the time-out and turn Degraded, and at 2400 nothing new is
// reported.
TEST(ArrivalStatus, EachCapabilityFollowsItsOwnValues) {
    const Case cases[] = {
        {"face values only: the eyes never turn Active", both,
         {{0, lip}, {500, lip}, {1000, lip}, {1900, std::nullopt}},
         {},
         {active()}},
        {"face first, then eyes", both, {{0, lip}, {300, eye}, {600, both}}, {active()}, {active()}},
        {"both in every datagram", both, {{0, both}, {100, both}}, {active()}, {active()}},
        {"eyes stop while the face goes on", both,
         {{0, both}, {800, lip}, {1600, lip}, {2400, lip}},
         {active(), kEyeStopped},
         {active()}},
        {"the face stops while the eyes go on", both,
         {{0, both}, {900, eye}, {1800, eye}},
         {active()},
         {active(), kFaceStopped}},
        {"eyes come back", both,
         {{0, both}, {900, lip}, {1500, lip}, {1600, eye}},
         {active(), kEyeStopped, active()},
         {active()}},
        {"everything stops: the stream's reason for each that came", both,
         {{0, lip}, {2000, std::nullopt}, {2100, std::nullopt}},
         {},
         {active(), degraded(kSilence)}},
        {"eyes stopped, then everything stops, then the face alone comes back", both,
         {{0, both}, {900, lip}, {1500, std::nullopt}, {2500, std::nullopt}, {2600, lip}},
         {active(), kEyeStopped, degraded(kSilence), kEyeStopped},
         {active(), degraded(kSilence), active()}},
        {"exactly the time-out is still fresh", both,
         {{0, both}, {1000, lip}, {1000, std::nullopt}},
         {active()},
         {active()}},
        {"values the reading does not use keep the stream alive but turn nothing Active", both,
         {{0, nothing}, {800, nothing}, {1600, nothing}},
         {},
         {}},
        {"eye values when only lips are requested count for nothing", lip,
         {{0, eye}, {100, both}, {2000, std::nullopt}},
         {},
         {active(), degraded(kSilence)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so no arrival or reported status leaks into the next one.
        ArrivalStatus statuses(c.requested, kTimeout, kSilence);
        // A fixed starting point: time moves only through the steps, so the test never sleeps or
        // depends on the real clock.
        const Instant start{};
        std::vector<ModuleStatus> got_eye, got_lip;
        for (const Step& step : c.steps) {
            const Instant now = start + std::chrono::milliseconds(step.at);
            // Both calls return the changes they caused, so arrivals and plain checks feed the
            // same lists.
            const StatusChanges changes = step.carried ? statuses.arrived(*step.carried, now) : statuses.check(now);
            for (const StatusChange& change : changes)
                (change.capability == TrackingCapability::Eye ? got_eye : got_lip).push_back(change.status);
        }
        // Compares length and order as well as content, so a missing, extra or swapped status is
        // caught.
        EXPECT_EQ(got_eye, c.eye);
        EXPECT_EQ(got_lip, c.lip);
    }
}

// Forgetting drops what was reported but not what has arrived: the next check gives the face
// status again, while the eyes, which never came, still have none.
TEST(ArrivalStatus, ForgottenStatusesAreGivenAgain) {
    ArrivalStatus statuses(CapabilitySet::both(), kTimeout, kSilence);
    const Instant start{};
    // Both capabilities are requested, but only the face values came, so there is one change and
    // not two.
    EXPECT_EQ(statuses.arrived(CapabilitySet::lip(), start).count, 1u);
    // Nothing has changed after 10 ms, so the Active status is not repeated. This shows that the
    // later repeat comes from forgetting.
    EXPECT_EQ(statuses.check(start + 10ms).count, 0u);
    statuses.forget_reported();
    const StatusChanges again = statuses.check(start + 20ms);
    // Stops the test here on a wrong count, because the next lines read the first item.
    ASSERT_EQ(again.count, 1u);
    EXPECT_EQ(again.items[0].capability, TrackingCapability::Lip);
    EXPECT_EQ(again.items[0].status, ModuleStatus::active());
    EXPECT_FALSE(statuses.has_arrived(TrackingCapability::Eye));
    EXPECT_TRUE(statuses.has_arrived(TrackingCapability::Lip));
}

}  // namespace
}  // namespace mv_providers
