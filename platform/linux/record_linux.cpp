// What a run keeps of itself on Linux beyond its files: the clock, the
// host's name and the boot.
#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstring>

#include "platform/linux/proc_files.h"
#include "platform/record_api.h"

namespace {

// Read once: the same for the whole run.
char BootId[40];
char Host[sizeof(utsname::nodename)];

}  // namespace

namespace os {

std::uint64_t SecondsSinceEpoch() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);
}

std::string_view HostName() {
    if (Host[0] == '\0') {
        utsname names{};
        if (uname(&names) == 0)
            std::memcpy(Host, names.nodename, sizeof Host);
        Host[sizeof Host - 1] = '\0';
    }
    return Host;
}

std::string_view BootIdentity() {
    if (BootId[0] == '\0') {
        RecordBuffer record;
        std::string_view text;
        if (ReadProcRecord(AT_FDCWD, "/proc/sys/kernel/random/boot_id", record, &text) == 0) {
            text = text.substr(0, text.find('\n'));
            if (text.size() < sizeof BootId)
                std::memcpy(BootId, text.data(), text.size());
        }
    }
    return BootId;
}

}  // namespace os
