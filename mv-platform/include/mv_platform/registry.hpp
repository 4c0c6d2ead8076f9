#pragma once

// Text values of the Windows registry, behind a reader that callers take as a
// parameter so that tests can hand in values of their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv_platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// One text value: the root key, the subkey path with backslashes
// ("Software\\Varjo\\Runtime") and the value name. Nothing when the key or
// the value is missing or the value is not text.
using RegistryReader =
    std::function<std::optional<std::string>(RegistryRoot root, std::string_view subkey, std::string_view value_name)>;

// The names of one key's subkeys, in the registry's enumeration order.
// Nothing when the key cannot be opened for reading.
using RegistrySubkeyLister =
    std::function<std::optional<std::vector<std::string>>(RegistryRoot root, std::string_view key)>;

// The system's registry. Linux has none: these find nothing.
std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view subkey,
                                                std::string_view value_name);
std::optional<std::vector<std::string>> list_registry_subkeys(RegistryRoot root, std::string_view key);

}  // namespace mv_platform
