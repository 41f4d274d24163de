// What a run tells of itself on Windows beyond its files: the clock and the
// machine's name.
#include "platform/record_api.h"

namespace {

char Host[MAX_COMPUTERNAME_LENGTH + 1];

}  // namespace

namespace os {

std::uint64_t SecondsSinceEpoch() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // From 1601 in 100 ns ticks to 1970 in seconds.
    constexpr std::uint64_t TicksTo1970 = 116444736000000000ull;
    return ticks < TicksTo1970 ? 0 : (ticks - TicksTo1970) / 10000000u;
}

std::string_view HostName() {
    DWORD size = sizeof Host;
    if (Host[0] == '\0' && !::GetComputerNameA(Host, &size))
        Host[0] = '\0';
    return Host;
}

std::string_view BootIdentity() { return {}; }

}  // namespace os
