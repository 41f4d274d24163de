// Whether a folder may be trusted with the files of a run as SYSTEM or
// root: one call, whose contract is our own. A report folder that someone
// else may change can be emptied and turned into a link between any check
// and the write, so the writes of a privileged run would land wherever that
// someone chose. Only the folder itself is looked at, not the folders
// above it.
#pragma once

#include "platform/win32_base.h"

namespace os {

enum class FolderTrust {
    Trusted,
    Missing,
    NoFolder,
    Link,            // a junction or a symbolic link, not followed
    ForeignOwner,    // `who` names the owner
    OthersMayChange, // `who` names one who may; empty for anyone at all
    Unreadable,      // `error` says why
};

struct FolderVerdict {
    FolderTrust trust = FolderTrust::Unreadable;
    // A SID on Windows ("S-1-5-7"), a uid on Linux ("uid 65534"), or a
    // mode ("mode 0777"), NUL-ended.
    char who[192] = {};
    DWORD error = 0;
};

// Trusted: `path` is a folder, no link, owned by SYSTEM or the
// Administrators (root on Linux) or by the account that asks, and no one
// else may write to it, delete it or change its rights. SIDs are compared
// as SIDs, never as translated names.
FolderVerdict TrustOfFolder(const char* path);

}  // namespace os
