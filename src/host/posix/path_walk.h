// The walk to the run's directory as the run's decision on its rights needs it (path_walk.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "host/identity.h"

namespace host::posix {

// With root's rights: walks `directory` as far as root's own directories go and says whose
// rights the run acts with (RootRights::BoardAccount). The walk is held where it stopped, for
// OpenDirectory by the same name to go on with the rights taken; from now on no walk of the
// process takes rights on its way.
std::optional<Account> DecideRights(std::string_view directory, std::string_view file);

// Whether the process decided whose rights it acts with.
bool RightsDecided();

}  // namespace host::posix
