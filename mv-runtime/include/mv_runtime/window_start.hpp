#pragma once

// The window's start flags sit below the window code and the start-up
// alike: the command line fills them in, the window run reads them.

namespace mv_runtime {

// The window's three start flags from the command line.
struct WindowStart {
    bool open_settings = false;  // "--settings"
    bool start_in_tray = false;  // "--tray"
    bool frames_dumped = false;  // "--dump-frames"
};

}  // namespace mv_runtime
