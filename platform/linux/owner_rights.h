// The rights of a process's owner, taken on for a page-out made on its
// behalf. The kernel pages out a file's pages only for a caller that owns
// the file or may write it (otherwise one user could evict another's files
// from the page cache, a known side channel), and checks that against the
// caller, not the process: so the caller takes on the process's file-system
// user and group and its groups, and keeps of its own overriding
// capabilities only those the process holds too, for the page-out call
// alone.
#pragma once

#include <cstdint>

#include "platform/linux/proc_text.h"

// The effective capabilities of the process `pid` (of this program's PID
// namespace), read by capget, which needs no /proc file; false where they
// cannot be read. The pid may have been taken over by then: the caller asks
// the identity after.
bool ReadEffectiveCapabilities(unsigned pid, std::uint64_t* effective);
// Whether the caller and an owner with the effective capabilities
// `ownerEffective` (in this program's user namespace) both hold CAP_FOWNER:
// the kernel then lets both page out the pages of every file whose owner
// the namespace maps, whatever their ids and groups, so that the owner's
// rights need not be taken on.
bool BothOverrideFileOwners(std::uint64_t ownerEffective);

// Takes on `owner`'s rights; false, with the caller's own rights as they
// were, where they cannot be taken whole.
bool TakeOnOwnerRights(const OwnerRights& owner);
// Gives them back; false where the caller's own could not all be restored,
// after which every later TakeOnOwnerRights fails, so that no page-out is
// made under rights that are neither.
bool GiveBackOwnerRights();
