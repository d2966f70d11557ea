// zapmark-list --preview: what a zapmark run with the given parameters would do, changing nothing.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "host/clock.h"
#include "host/files.h"

namespace lister {

// What zapmark would do with its parameters, changing nothing: how it reads each switch
// (and where a lenient reading took effect), its refusal or its completion sentence, and the
// records that would change. Returns the exit status zapmark would end with.
int PreviewRun(std::span<const std::string> zapmarkArguments, host::FileSystem& files,
               host::Clock& clock, std::ostream& out, std::ostream& errors);

}  // namespace lister
