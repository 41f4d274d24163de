// The page-out of a process's ranges with process_madvise and MADV_PAGEOUT.
#pragma once

#include <sys/uio.h>

#include <cstddef>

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

// A page-out that goes in pieces of `pieceBytes`, asking `goOn` after each
// piece whether to go on (`piecesLeft` saying whether a quarter of a piece
// or more of the ranges is still to go; what is less goes with no more
// asked): false leaves the rest as it is. Set for the page-outs that
// follow, null for none (the calls of 64 MiB, without a question between
// them).
struct PageOutPacing {
    std::size_t pieceBytes;
    bool (*goOn)(void* context, bool piecesLeft);
    void* context;
};
void SetPageOutPacing(const PageOutPacing* pacing);
