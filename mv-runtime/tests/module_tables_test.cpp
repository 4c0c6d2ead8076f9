// test-labels: unit tsan
#include "mv_runtime/module_tables.hpp"

#include <gtest/gtest.h>

namespace mv_runtime {
namespace {

using namespace mv_core;

// A number given to claim() names one start of a module, and a write counts only while that number
// is the latest claim.
TEST(StateTable, OnlyTheCurrentStartOwnsItsKey) {
    StateTable states;
    StatusTable statuses;
    states.claim(ModuleKey::provider("face"), 1, ModuleState::starting());
    EXPECT_TRUE(states.set_if_owner(ModuleKey::provider("face"), 1, ModuleState::running()));
    states.claim(ModuleKey::provider("face"), 2, ModuleState::starting());
    // Start 2 has claimed the key, so the late "stopped" of start 1 is refused and the state stays
    // "starting".
    EXPECT_FALSE(states.set_if_owner(ModuleKey::provider("face"), 1, ModuleState::stopped()));
    EXPECT_EQ(states.get(ModuleKey::provider("face")), ModuleState::starting());

    statuses.entries["face"] = ProviderStatusEntry{ModuleStatus::active(), std::nullopt, std::nullopt};
    // Start 1 no longer owns the key, so the status of its successor stays; the same call with 2
    // removes it.
    remove_status_if_owner(statuses, states, "face", ModuleKey::provider("face"), 1);
    EXPECT_TRUE(statuses.copy("face").has_value());
    remove_status_if_owner(statuses, states, "face", ModuleKey::provider("face"), 2);
    EXPECT_FALSE(statuses.copy("face").has_value());

    // The owner's own write and a forget take the key from every thread.
    states.set(ModuleKey::provider("face"), ModuleState::off("disabled"));
    EXPECT_FALSE(states.set_if_owner(ModuleKey::provider("face"), 2, ModuleState::stopped()));
    states.claim(ModuleKey::provider("face"), 3, ModuleState::starting());
    states.forget(ModuleKey::provider("face"));
    EXPECT_FALSE(states.set_if_owner(ModuleKey::provider("face"), 3, ModuleState::stopped()));
    // The refused write must not create the forgotten key again.
    EXPECT_TRUE(states.copy().empty());
}

}  // namespace
}  // namespace mv_runtime
