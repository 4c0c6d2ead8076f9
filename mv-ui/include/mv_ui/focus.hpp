#pragma once

// Focus handles: the identity of something that can hold keyboard focus.
// Views own them and keep them across frames; an element tracks one
// (`Element::track_focus`), and the dispatcher knows which handle holds focus.
// Copies share one identity. When the last copy is gone, the handle can no
// longer hold focus.

#include <cstdint>
#include <memory>

namespace mv_ui {

using FocusId = std::uint64_t;  // 0: no handle

class FocusHandle {
public:
    // A new identity.
    FocusHandle();

    FocusId id() const { return *m_id; }
    friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.m_id == b.m_id; }

private:
    friend class Dispatcher;
    std::shared_ptr<const FocusId> m_id;
};

}  // namespace mv_ui
