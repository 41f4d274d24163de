// The mappings of a process without maps text: the PROCMAP_QUERY ioctl on
// an open maps file (Linux 6.11 and later). It gives a mapping's range,
// sharing, device and inode, and its name only where asked, so that no
// file's path is formatted and parsed. The kernel's own layout of the
// query, declared here: no header of this toolchain has it yet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/proc_text.h"

// Fills `mapping` with the first mapping that ends above `from`, with its
// name in `name` (of `nameCapacity` bytes, and then `mapping->path`) where
// `nameCapacity` is not 0; a name longer than that is left out. Gives 0,
// ENOENT past the last mapping, ENOTTY where the kernel has no such query,
// or the errno of another failure.
// With `filesOnly` the kernel skips every mapping with no file behind it.
int QueryMapping(int maps, std::uintptr_t from, bool filesOnly, MapsLine* mapping, char* name,
                 std::size_t nameCapacity);

// Whether a mapping has no file behind it, so that only its name tells what
// it is (the heap, a stack, the kernel's [vdso]).
bool HasNoFile(const MapsLine& mapping);
