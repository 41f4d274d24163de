#include "platform/linux/page_out.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/linux/proc_files.h"

namespace {

constexpr std::size_t BatchRanges = IOV_MAX;  // UIO_MAXIOV

// The kernel holds the target's memory map for the whole of one call, and
// pages out about 2 MiB a millisecond: at most 64 MiB a call keeps any
// wait of the target's own mmap or munmap near 30 ms, where one call of
// 4 GiB held it for two seconds. (The kernel's own bound, MAX_RW_COUNT,
// INT_MAX less a page, is far above it.)
constexpr std::size_t MostBytesPerCall = 64u << 20;
std::size_t BytesPerCall() {
    std::size_t kernelBound = static_cast<std::size_t>(INT_MAX) & ~(PageSize() - 1);
    return MostBytesPerCall < kernelBound ? MostBytesPerCall : kernelBound;
}

// Where the page-out has got to: a range and how far into it.
struct PageOutPosition {
    std::size_t range = 0;
    std::size_t offset = 0;
};

// Fills `batch` from `at` with at most BatchRanges pieces and the per-call
// byte limit; a range longer than what is left of the limit is split.
std::size_t FillBatch(const std::vector<iovec>& ranges, PageOutPosition at, iovec* batch, std::size_t limit) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (at.range < ranges.size() && count < BatchRanges && bytes < limit) {
        std::size_t length = ranges[at.range].iov_len - at.offset;
        if (length > limit - bytes)
            length = limit - bytes;
        batch[count++] = {static_cast<char*>(ranges[at.range].iov_base) + at.offset, length};
        bytes += length;
        at.offset = 0;
        ++at.range;
    }
    return count;
}

void Advance(const std::vector<iovec>& ranges, PageOutPosition* at, std::size_t bytes) {
    at->offset += bytes;
    if (at->offset >= ranges[at->range].iov_len) {
        ++at->range;
        at->offset = 0;
    }
}

void SkipRange(PageOutPosition* at) {
    ++at->range;
    at->offset = 0;
}

// One batch for the program: a page-out is made for one process at a time
// and never from within another, so it is not reentrant, and needs not be.
iovec Batch[BatchRanges];

const PageOutPacing* Pacing = nullptr;

}  // namespace

void SetPageOutPacing(const PageOutPacing* pacing) { Pacing = pacing; }

bool PageOutRanges(int pidfd, const std::vector<iovec>& ranges) {
    std::size_t limit = BytesPerCall();
    if (Pacing != nullptr && Pacing->pieceBytes < limit)
        limit = Pacing->pieceBytes;
    std::size_t leftBytes = 0;
    for (const iovec& range : ranges)
        leftBytes += range.iov_len;
    bool advisedAny = false;
    int interrupted = 0;
    PageOutPosition at;
    while (at.range < ranges.size()) {
        std::size_t count = FillBatch(ranges, at, Batch, limit);
        long done = syscall(SYS_process_madvise, pidfd, Batch, count, MADV_PAGEOUT, 0u);
        if (done < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                if (++interrupted >= TriesPerCall)
                    return false;
                continue;
            }
            if (errno != EINVAL && errno != ENOMEM && errno != EFAULT)
                return false;  // not allowed, or the process is gone
            SkipRange(&at);
            continue;
        }
        interrupted = 0;
        advisedAny = advisedAny || done > 0;
        leftBytes -= static_cast<std::size_t>(done) < leftBytes ? static_cast<std::size_t>(done) : leftBytes;
        auto left = static_cast<std::size_t>(done);
        std::size_t piece = 0;
        for (; piece < count && left >= Batch[piece].iov_len; ++piece) {
            left -= Batch[piece].iov_len;
            Advance(ranges, &at, Batch[piece].iov_len);
        }
        if (piece < count)
            SkipRange(&at);  // the range it stopped at
        bool piecesLeft = at.range < ranges.size() && leftBytes >= limit / 4;
        if (Pacing != nullptr && done > 0 && !Pacing->goOn(Pacing->context, piecesLeft))
            break;
    }
    return advisedAny;
}
