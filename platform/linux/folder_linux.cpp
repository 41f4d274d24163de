// The trusted folder on Linux: the folder's own entry, not followed, by
// its owner and mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/folder_api.h"

namespace os {

FolderVerdict TrustOfFolder(const char* path) {
    FolderVerdict verdict;
    struct stat entry;
    if (::lstat(path, &entry) != 0) {
        verdict.error = static_cast<DWORD>(errno);
        verdict.trust = errno == ENOENT ? FolderTrust::Missing : FolderTrust::Unreadable;
    } else if (S_ISLNK(entry.st_mode)) {
        verdict.trust = FolderTrust::Link;
    } else if (!S_ISDIR(entry.st_mode)) {
        verdict.trust = FolderTrust::NoFolder;
    } else if (entry.st_uid != 0 && entry.st_uid != ::geteuid()) {
        verdict.trust = FolderTrust::ForeignOwner;
        std::snprintf(verdict.who, sizeof verdict.who, "uid %u", static_cast<unsigned>(entry.st_uid));
    } else if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // A group that may write could hold anyone; the sticky bit keeps
        // others' entries, not the folder, from being changed.
        verdict.trust = FolderTrust::OthersMayChange;
        std::snprintf(verdict.who, sizeof verdict.who, "its group or others (mode %04o)",
                      static_cast<unsigned>(entry.st_mode & 07777));
    } else {
        verdict.trust = FolderTrust::Trusted;
    }
    return verdict;
}

}  // namespace os
