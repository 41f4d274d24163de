// What a run tells of itself beyond its processes: the wall clock, the host
// and the boot. (Its files are held to who may change them, in
// folder_api.h.) The calls are our own; Linux and Windows implement them,
// and the unit tests' fake scripts them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32_base.h"

namespace os {

// The wall clock: whole seconds since 1970-01-01 UTC.
std::uint64_t SecondsSinceEpoch();

// The machine's name as the system gives it; empty where it cannot tell.
std::string_view HostName();

// Which boot the processes' start times count from: Linux's boot id, a
// new one each boot. Empty on Windows, whose creation times are dates.
std::string_view BootIdentity();

}  // namespace os
