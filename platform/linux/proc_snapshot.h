// The snapshot of /proc: every process listed at one moment, with its name
// and its identity, the one record by which every later step asks whether
// the process is still the one the snapshot listed.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/name_safety.h"
#include "platform/linux/proc_text.h"

// How a listed process is told from one that takes its pid over later: by
// a pidfd held from the snapshot to the open, which the open then uses as
// it is (as many as the limit on open files allows); past that, by the
// inode of a pidfd where the kernel makes them unique (pidfs, Linux 6.9 and
// later), or not at all on older kernels, whose pidfds all share one inode
// (the start time in stat counts clock ticks, and a process that took the
// pid over within its listed process's tick would pass for it). A kernel
// thread has no user memory and a zombie none left, and a /proc of another
// namespace names none of the program's own pids: those get neither, so
// nothing of theirs is opened.
struct ProcessIdentity {
    unsigned pid = 0;
    int keptPidfd = -1;            // -1 for none
    std::uint64_t pidfdInode = 0;  // 0 for none
};

// Whether the identity can tell its process from a later one at all.
bool CanBeTold(const ProcessIdentity& identity);
// A pidfd of the identity's process, or -1: the kept one, lent (`*borrowed`:
// the snapshot keeps it for a second walk), or a new one whose inode is the
// identity's. The check comes first, so that no /proc file of another
// process is opened.
int OpenIdentityPidfd(const ProcessIdentity& identity, bool* borrowed);
// The one check after it: a process that has not exited still holds its
// pid, so each /proc file of that pid opened since the pidfd is its own. An
// exited one is a zombie at best, with no memory left.
bool StillHoldsPid(int pidfd);

// One listed process; its name is kept in the snapshot's name store, so
// that the record stays small.
struct SnapshotEntry {
    ProcessIdentity identity;
    // Clock ticks from boot to its start, as stat gave it at the listing; 0
    // where stat could not be read.
    std::uint64_t startTime = 0;
    std::uint32_t nameOffset = 0;
    std::uint16_t nameLength = 0;
    // Its own name (comm, as stat gave it), right after its name in the
    // store; 0 bytes where it has none but that name.
    std::uint16_t ownNameLength = 0;
};

constexpr std::size_t NoEntry = static_cast<std::size_t>(-1);

struct Snapshot {
    // The /proc the listing read, held until the release: every later file
    // of a listed process is opened under it, in the same /proc, and with no
    // walk from the root each time. It is the listing's own descriptor, so
    // that a run under a limit of a few descriptors needs no more of them.
    DIR* listing = nullptr;
    int proc = -1;
    std::vector<SnapshotEntry> entries;
    std::vector<char> names;
    ControlCharset charset{};
    // The entry delivered last, the one the trim run opens next, and the
    // one after it.
    std::size_t delivered = NoEntry;
    std::size_t next = 0;
};

// Whether the process of `listed` runs, as it is read now, the program
// under whose name the snapshot listed it: one that has run another since
// (an exec keeps the pid and the pidfd) is not the process the report
// names, and a choice by name was made on the old name. Read after a pidfd
// of the process, and asked StillHoldsPid after, like every later file.
bool RunsListedProgram(const Snapshot& snapshot, const SnapshotEntry& listed);

// Every process under /proc at this moment (it lists thread-group leaders
// only); gives 0, or the errno of a failure that left the list incomplete.
// Memory running out throws std::bad_alloc.
int TakeSnapshot(Snapshot* snapshot);
// Closes its /proc and the pidfds it keeps, and empties it.
void ReleaseSnapshot(Snapshot* snapshot);
