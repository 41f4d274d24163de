// The page-out of a process's ranges with process_madvise and MADV_PAGEOUT.
#pragma once

#include <sys/uio.h>

#include <vector>

// Pages out `ranges` of the process behind `pidfd`, in calls of at most
// IOV_MAX ranges and 64 MiB, a longer range split over calls, so that no
// call holds the process's memory map for long. The kernel stops at the
// first range it cannot advise (locked, PFN-mapped, hugetlb, gone) and says
// how many bytes it did: that range is skipped and the rest submitted
// again. False when nothing could be advised at all, or when the kernel
// keeps asking for the call to be made again. It builds each call in one
// batch of its own, so that a page-out allocates nothing: not reentrant.
bool PageOutRanges(int pidfd, const std::vector<iovec>& ranges);
