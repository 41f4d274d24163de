// Whether a folder or a file may be trusted by a run as SYSTEM or root, and
// the files such a run reads and writes held to that: calls whose contract
// is our own. A folder that someone else may change can be emptied and
// turned into a link between any check and the write, so the writes of a
// privileged run would land wherever that someone chose; a file that
// someone else may write is that someone's orders to the run.
#pragma once

#include <cstdint>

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
    NoFile,          // no regular file (a device, a FIFO, a folder), or no file name
    TooLarge,        // more than the caller's buffer holds
    Unwritable,      // `error` says why
};

struct FolderVerdict {
    FolderTrust trust = FolderTrust::Unreadable;
    // A SID on Windows ("S-1-5-7"), a uid on Linux ("uid 65534"), or a
    // mode ("mode 0777"), NUL-ended.
    char who[192] = {};
    DWORD error = 0;
    // For a file: the fault is the folder that holds it (or a link on the
    // way there), not the file's own entry.
    bool inFolder = false;
};

// Trusted: `path` is a folder, no link, owned by SYSTEM or the
// Administrators (root on Linux) or by the account that asks, and no one
// else may write to it, delete it or change its rights. SIDs are compared
// as SIDs, never as translated names. Only the folder itself is looked at,
// not the folders above it; a trailing separator or "." names the same
// folder, never what a link there leads to.
FolderVerdict TrustOfFolder(const char* path);

// The whole of the file `path` (NUL-ended), at most `capacity` bytes, read
// only where it is a regular file, not a link, owned by SYSTEM or the
// Administrators (root) or the account that asks, and written by no one
// else: anything else is refused without being read. Nothing blocks, and
// no device or FIFO is ever opened for reading.
FolderVerdict LoadTrustedFile(const char* path, char* buffer, DWORD capacity, DWORD* length);

// A file that the run writes whole at its end, made ready before it touches
// anything: the folder that holds it is reached without following a link
// that someone else could have put on the way, it must be trusted as
// TrustOfFolder says (on Linux a folder that others may write counts where
// it is sticky and the file is the asker's own), the file's name must be
// free or a regular file (never a device, a link or a folder, which would
// be replaced or written through), and a new file beside it is already
// made. Plain data, kept by the caller; the system's handles inside.
struct OutputFile {
    std::intptr_t file = -1;    // the new file, open for writing
    std::intptr_t folder = -1;  // Linux: the folder that holds both names
    char name[4096] = {};       // Linux: the last name; Windows: the whole path
    char temporary[4096 + 32] = {};
    const char* failedCall = nullptr;  // the step StoreOutputFile failed at
};

// Trusted, with `output` ready, or why not (and then nothing is left
// behind). `ownerOnly` makes a file that only its owner may read; any
// other follows the asker's umask (Linux) or its folder's rights.
FolderVerdict OpenOutputFile(const char* path, bool ownerOnly, OutputFile* output);
// Writes `bytes` to the new file after what was written before, for a file
// made in pieces: FALSE with the step in `failedCall` and the reason in
// GetLastError, and then the output is to be abandoned.
BOOL WriteOutputFile(OutputFile* output, const char* bytes, DWORD length);
// Writes `bytes` to the new file, flushes them to the disk and renames it
// over the name, whole or not at all: where a step fails, the new file is
// removed, the old one stays, the step is in `failedCall` and the reason
// in GetLastError. Either way the output is done with.
BOOL StoreOutputFile(OutputFile* output, const char* bytes, DWORD length);
// Removes the new file of an output that will not be written; nothing for
// one that is done with.
void AbandonOutputFile(OutputFile* output);

}  // namespace os
