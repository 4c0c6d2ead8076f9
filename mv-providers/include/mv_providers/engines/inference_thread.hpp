#pragma once

// The inference thread of a provider whose lips come from a camera: it takes
// the newest grey frame the provider published, runs the lip engine on it and
// sends the lip status and sample through the provider's context, as if the
// provider had measured them. Frames that arrive while the engine is busy are
// replaced, never queued.

#include <atomic>
#include <memory>

#include "mv_base/cancel.hpp"
#include "mv_base/result.hpp"
#include "mv_base/thread.hpp"
#include "mv_core/image.hpp"
#include "mv_core/module.hpp"

namespace mv_providers {

// Set by the window while it is closed to the notification area (unless
// frames are dumped): inference threads then stop copying frames into the
// camera preview, whose last picture stays. Inference goes on unchanged.
inline std::atomic<bool> preview_paused{false};

// The running thread. Dropping or stopping the handle cancels the thread's
// own token (a child of the context's) and joins it.
class InferenceThread {
public:
    InferenceThread() = default;

    // Ends the thread (within one 200 ms wait and one inference) and joins
    // it; the engine is released on the thread before it ends.
    void stop();
    bool running() const { return m_thread.joinable(); }

private:
    friend mv_base::Result<InferenceThread> spawn_inference_thread(std::unique_ptr<mv_core::Engine> engine,
                                                                  mv_core::GrayFrameWatch frames,
                                                                  mv_core::ProviderContext context);
    mv_base::Thread m_thread;
};

// Starts "<instance>-lip-inference" (cut to 15 bytes for the OS only). The
// thread ends when the context's stop token fires or the handle stops it;
// nothing else ends it. Fails with "spawn inference thread" when no thread
// can be started.
mv_base::Result<InferenceThread> spawn_inference_thread(std::unique_ptr<mv_core::Engine> engine,
                                                       mv_core::GrayFrameWatch frames,
                                                       mv_core::ProviderContext context);

}  // namespace mv_providers
