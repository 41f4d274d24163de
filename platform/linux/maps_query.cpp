#include "platform/linux/maps_query.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

// struct procmap_query of the kernel's procfs ioctls: 64-bit members at
// multiples of eight, the same on every architecture.
struct ProcmapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t vmaStart;
    std::uint64_t vmaEnd;
    std::uint64_t vmaFlags;
    std::uint64_t vmaPageSize;
    std::uint64_t vmaOffset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t vmaNameSize;
    std::uint32_t buildIdSize;
    std::uint64_t vmaNameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);

constexpr std::uint64_t QueryVmaShared = 0x08;
constexpr std::uint64_t QueryCoveringOrNextVma = 0x10;
constexpr std::uint64_t QueryFileBackedVma = 0x20;
// The kernel's own macro builds the request, with each architecture's
// direction bits and size field (they differ on powerpc, mips, sparc and
// alpha); the C headers of older kernels do not name PROCMAP_QUERY yet.
constexpr unsigned long ProcmapQueryRequest = _IOWR('f', 17, ProcmapQuery);

}  // namespace

int QueryMapping(int maps, std::uintptr_t from, bool filesOnly, MapsLine* mapping, char* name,
                 std::size_t nameCapacity) {
    ProcmapQuery query;
    std::memset(&query, 0, sizeof query);
    query.size = sizeof query;
    query.queryFlags = QueryCoveringOrNextVma | (filesOnly ? QueryFileBackedVma : 0);
    query.queryAddress = from;
    if (nameCapacity > 0) {
        query.vmaNameSize = static_cast<std::uint32_t>(nameCapacity);
        query.vmaNameAddress = reinterpret_cast<std::uintptr_t>(name);
    }
    if (ioctl(maps, ProcmapQueryRequest, &query) != 0) {
        // A name longer than the buffer: the mapping without it.
        if (errno == ENAMETOOLONG && nameCapacity > 0)
            return QueryMapping(maps, from, filesOnly, mapping, nullptr, 0);
        return errno;
    }
    *mapping = MapsLine{};
    mapping->start = static_cast<std::uintptr_t>(query.vmaStart);
    mapping->end = static_cast<std::uintptr_t>(query.vmaEnd);
    mapping->shared = (query.vmaFlags & QueryVmaShared) != 0;
    mapping->major = query.deviceMajor;
    mapping->minor = query.deviceMinor;
    mapping->inode = query.inode;
    // The name comes NUL-ended, its size counting the NUL.
    if (nameCapacity > 0 && query.vmaNameSize > 0)
        mapping->path = std::string_view(name, strnlen(name, query.vmaNameSize));
    return 0;
}

bool HasNoFile(const MapsLine& mapping) { return mapping.major == 0 && mapping.minor == 0 && mapping.inode == 0; }
