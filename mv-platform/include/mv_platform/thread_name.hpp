#pragma once

// Thread names as the system shows them. Linux allows 15 bytes; logs and
// states always use the whole name.

#include <string>
#include <string_view>

namespace mv_platform {

// The name cut to what the system allows, at a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);
// Names the calling thread (best effort; a refusal changes nothing else).
void set_current_thread_name(std::string_view name);

}  // namespace mv_platform
