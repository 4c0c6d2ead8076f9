#pragma once

#include <string>
#include <string_view>

namespace mv_platform {

// Linux allows a thread name of 15 bytes: `name` cut to that, at a UTF-8
// character boundary. Logs and states always use the whole name.
std::string os_thread_name(std::string_view name);
// Names the calling thread (best effort; a refusal changes nothing else).
void set_current_thread_name(std::string_view name);

}  // namespace mv_platform
