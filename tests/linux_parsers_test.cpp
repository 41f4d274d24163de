#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/maps_query.h"
#include "platform/linux/name_safety.h"
#include "platform/linux/page_out_policy.h"
#include "platform/linux/proc_text.h"
#include "platform/linux/range_reading.h"
#include "platform/linux/win32_base_linux.h"

namespace {

TEST(ProcText, StatmResidentPages) {
    std::uint64_t size = 1, pages = 0;
    EXPECT_TRUE(ParseStatmPages("2345 678 90 1 0 100 0\n", &size, &pages));
    EXPECT_EQ(pages, 678u);
    EXPECT_TRUE(ParseStatmPages("0 0 0 0 0 0 0", &size, &pages));
    EXPECT_EQ(pages, 0u);
    for (const char* bad : {"", "12", "12 x 3", "12 -4 5"})
        EXPECT_FALSE(ParseStatmPages(bad, &size, &pages)) << bad;
    EXPECT_TRUE(ParseStatmPages("0 0 0 0 0 0 0\n", &size, &pages));  // an exited process
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(ParseStatmPages("x 678 90", &size, &pages));
}

TEST(ProcText, StatmAnonymousPages) {
    std::uint64_t pages = 0;
    EXPECT_TRUE(ParseStatmAnonymousPages("2345 678 90 1 0 100 0\n", &pages));
    EXPECT_EQ(pages, 588u);
    for (const char* bad : {"", "2345 678", "2345 90 678 1", "1 x 2"})
        EXPECT_FALSE(ParseStatmAnonymousPages(bad, &pages)) << bad;
}

TEST(ProcText, MapsRanges) {
    std::uintptr_t start = 0, end = 0;
    EXPECT_TRUE(ParseMapsRange("7f12a000-7f12c000 r--p 00000000 fe:01 1234   /usr/lib/x.so", &start, &end));
    EXPECT_EQ(start, 0x7f12a000u);
    EXPECT_EQ(end, 0x7f12c000u);
    EXPECT_TRUE(ParseMapsRange("ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]", &start, &end));
    for (const char* bad : {"", "7f12a000", "zz-10 r--p", "2000-1000 r--p", "-1000 r"})
        EXPECT_FALSE(ParseMapsRange(bad, &start, &end)) << bad;
}

TEST(ProcText, MappingKinds) {
    using K = MappingKind;
    struct Row {
        const char* line;
        bool onSharedMemory;  // what the device table says of its device
        MappingKind kind;
    } rows[] = {
        {"7f00000000-7f00400000 rw-p 00000000 00:00 0 ", false, K::PrivateAnonymous},
        {"7f00000000-7f00400000 rw-p 00000000 00:00 0", false, K::PrivateAnonymous},
        {"55d0000000-55d0021000 rw-p 00000000 00:00 0                          [heap]", false, K::PrivateAnonymous},
        {"7ffd000000-7ffd021000 rw-p 00000000 00:00 0                          [stack]", false, K::PrivateAnonymous},
        {"7f00000000-7f00001000 rw-p 00000000 00:00 0                          [anon:jemalloc]", false,
         K::PrivateAnonymous},
        {"7f00000000-7f00400000 ---p 00000000 00:00 0 ", false, K::PrivateAnonymous},
        // A private file mapping, even one written to, is a file's.
        {"7f12a000-7f12c000 rw-p 00001000 fe:01 1234                       /usr/lib/x.so", false, K::File},
        {"7f12a000-7f12c000 r--p 00000000 fe:01 1234                       /var/tmp/with space", false, K::File},
        // Shared memory by its device: shared anonymous memory, System V, memfd, /dev/shm, and a
        // private /dev/zero (devtmpfs).
        {"7f00000000-7f00400000 rw-s 00000000 00:01 2048                       /dev/zero (deleted)", true,
         K::SharedMemory},
        {"7f00000000-7f00400000 rw-s 00000000 00:01 0                          /SYSV00000000 (deleted)", true,
         K::SharedMemory},
        {"7f00000000-7f00400000 rw-s 00000000 00:01 1371                       /memfd:x (deleted)", true,
         K::SharedMemory},
        {"7f00000000-7f00001000 rw-s 00000000 00:1f 3811                       /dev/shm/x", true, K::SharedMemory},
        {"7f00000000-7f00400000 rw-p 00000000 00:09 4                          /dev/zero", true, K::SharedMemory},
        {"7f00000000-7f00400000 r--p 00000000 00:1f 3811                       /run/x", true, K::SharedMemory},
        // The kernel's own mappings, by their name field exactly.
        {"7ffd1000-7ffd3000 r--p 00000000 00:00 0                          [vvar]", false, K::Special},
        {"7ffd3000-7ffd4000 r--p 00000000 00:00 0                          [vvar_vclock]", false, K::Special},
        {"7ffd4000-7ffd6000 r-xp 00000000 00:00 0                          [vdso]", false, K::Special},
        {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0          [vsyscall]", false, K::Special},
        {"7f00000000-7f00001000 rw-p 00000000 00:00 0                      [anon:vdso copy]", false,
         K::PrivateAnonymous},
        {"7f12a000-7f12c000 r--p 00000000 fe:01 1234                       /home/u/[vdso]", false, K::File},
        {"7f12a000-7f12c000 r--p 00000000 fe:01 1234                       /home/u/x [vdso]", false, K::File},
    };
    for (const Row& row : rows) {
        MapsLine fields;
        ASSERT_TRUE(ParseMapsLine(row.line, &fields)) << row.line;
        EXPECT_EQ(MappingKindOf(fields, row.onSharedMemory), row.kind) << row.line;
    }
    MapsLine fields;
    for (const char* bad : {"", "7f00000000-7f00400000 rw-p", "1000-2000 rw-p 0 zz:01 5", "1000-2000 rw-p 0 fe:01 x"})
        EXPECT_FALSE(ParseMapsLine(bad, &fields)) << bad;
}

TEST(ProcText, DevicesOfMountsAndMaps) {
    const char* mountinfo =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "23 22 0:9 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=4096k\n"
        "24 23 0:31 / /dev/shm rw,nosuid,nodev shared:3 - tmpfs tmpfs rw\n"
        "25 22 0:22 / /proc rw,nosuid shared:4 - proc proc rw\n"
        "26 22 0:40 / /mnt/a\\040b rw master:1 opt:2 - btrfs /dev/vdb rw\n";
    // Through the provider's own reader of a mountinfo file.
    int file = memfd_create("pelmo-mountinfo", MFD_CLOEXEC);
    ASSERT_EQ(write(file, mountinfo, std::strlen(mountinfo)), static_cast<ssize_t>(std::strlen(mountinfo)));
    std::vector<KnownDevice> known;
    AddMountDevices(file, &known);
    close(file);
    // A device of a block device (major other than 0) holds no shared
    // memory, and is not kept.
    ASSERT_EQ(known.size(), 4u);
    struct Row {
        std::uint32_t major, minor;
        DeviceMemory memory;
    } rows[] = {{254, 1, DeviceMemory::Other}, {0, 9, DeviceMemory::SharedMemory}, {0, 31, DeviceMemory::SharedMemory},
                {0, 22, DeviceMemory::Other},  {0, 40, DeviceMemory::Other},       {0, 41, DeviceMemory::Unknown},
                {8, 1, DeviceMemory::Other}};
    for (const Row& row : rows)
        EXPECT_EQ(DeviceMemoryOf(known, row.major, row.minor), row.memory) << row.major << ":" << row.minor;
    std::uint32_t major = 0, minor = 0;
    std::string_view type;
    for (const char* bad : {"", "22 1 254:1 / / rw", "22 1 x:1 / / rw - ext4 a rw", "22 1 0:9 / /dev rw - "})
        EXPECT_FALSE(ParseMountDevice(bad, &major, &minor, &type)) << bad;
}

TEST(ProcText, EveryRangeIsPagedOutWhereThereIsSwap) {
    const char* maps =
        "1000-2000 r--p 00000000 fe:01 1234   /usr/bin/x\n"
        "2000-5000 rw-p 00000000 00:00 0      [heap]\n"
        "6000-7000 rw-p 00000000 00:00 0 \n"
        "8000-9000 rw-p 00000000 fe:01 99     /var/tmp/data\n"
        "a000-c000 rw-p 00000000 00:00 0      [stack]\n"
        "d000-e000 r-xp 00000000 00:00 0      [vdso]\n"
        "f000-10000 rw-s 00000000 00:01 7     /memfd:x (deleted)\n"
        "10000-11000 rw-s 00000000 00:33 7    /srv/nfs/file\n";
    const std::vector<KnownDevice> known = {{0, 1, true}};
    std::vector<iovec> pageOut, whereLazilyFreed;
    auto starts = [](const std::vector<iovec>& ranges) {
        std::vector<std::uintptr_t> out;
        for (const iovec& range : ranges)
            out.push_back(reinterpret_cast<std::uintptr_t>(range.iov_base));
        return out;
    };
    SplitMappedRanges(maps, true, known, &pageOut, &whereLazilyFreed);
    EXPECT_EQ(starts(pageOut), (std::vector<std::uintptr_t>{0x1000, 0x2000, 0x6000, 0x8000, 0xa000, 0xf000, 0x10000}));
    EXPECT_TRUE(whereLazilyFreed.empty());
    SplitMappedRanges(maps, false, known, &pageOut, &whereLazilyFreed);
    // An unknown device (00:33) may be shared memory: without swap it stays.
    EXPECT_EQ(starts(pageOut), (std::vector<std::uintptr_t>{0x1000, 0x8000}));
    EXPECT_EQ(starts(whereLazilyFreed), (std::vector<std::uintptr_t>{0x2000, 0x6000, 0xa000}));
    EXPECT_EQ(whereLazilyFreed[0].iov_len, 0x3000u);
    bool unknown = false;
    EXPECT_TRUE(SortMappedRange("10000-11000 rw-s 00000000 00:33 7    /srv/nfs/file", false, known, &pageOut,
                                &whereLazilyFreed, &unknown));
    EXPECT_TRUE(unknown);
    unknown = false;
    EXPECT_TRUE(SortMappedRange("2000-5000 rw-p 00000000 00:00 0      [heap]", false, known, &pageOut, &whereLazilyFreed,
                                &unknown));
    EXPECT_FALSE(unknown);
}

TEST(ProcText, LazilyFreedPagesAreWhatTheFileListsHoldBeyondFilePages) {
    struct Row {
        const char* vmstat;
        bool parsed;
        std::uint64_t pages;
    } rows[] = {
        // 256 MiB freed lazily: 65536 pages on the file lists beyond the file pages.
        {"nr_inactive_file 165536\nnr_active_file 50000\nnr_file_pages 150100\nnr_shmem 100\n", true, 65536},
        {"nr_inactive_file 100000\nnr_active_file 50000\nnr_file_pages 150100\nnr_shmem 100\n", true, 0},
        // mlocked file pages lie on no list: never below 0.
        {"nr_inactive_file 99000\nnr_active_file 50000\nnr_file_pages 150100\nnr_shmem 100\n", true, 0},
        {"nr_inactive_file 1\nnr_active_file 1\nnr_file_pages 1\n", false, 0},
    };
    for (const Row& row : rows) {
        std::uint64_t pages = 0;
        EXPECT_EQ(ParseLazilyFreedPages(row.vmstat, &pages), row.parsed) << row.vmstat;
        if (row.parsed) {
            EXPECT_EQ(pages, row.pages) << row.vmstat;
        }
    }
}

// The whole decision on private anonymous ranges, from the texts it reads:
// the system's once a snapshot, then each process's.
TEST(AnonymousPolicy, SwapAndLazilyFreedMemoryDecideForTheSystem) {
    constexpr const char* lazy4096 = "nr_inactive_file 4196\nnr_active_file 0\nnr_file_pages 100\nnr_shmem 0\n";
    constexpr const char* lazy4095 = "nr_inactive_file 4195\nnr_active_file 0\nnr_file_pages 100\nnr_shmem 0\n";
    using A = AnonymousRanges;
    struct Row {
        const char* meminfo;
        const char* vmstat;
        A expected;
    } rows[] = {
        {"SwapTotal:       8388604 kB\n", lazy4096, A::PageOut},
        // No telling whether there is swap: as with swap.
        {"", lazy4096, A::PageOut},
        {"MemTotal: 1 kB\n", lazy4096, A::PageOut},
        {"SwapTotal:  x kB\n", lazy4096, A::PageOut},
        // No swap: 16 MiB of 4 KiB pages freed lazily is worth asking after, a page less is not.
        {"SwapTotal:       0 kB\n", lazy4096, A::AskEach},
        {"SwapTotal:       0 kB\n", lazy4095, A::LeaveOut},
        // No swap and no telling how much is freed lazily: each process is asked.
        {"SwapTotal:       0 kB\n", "", A::AskEach},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AnonymousRangesOfSystem(row.meminfo, row.vmstat, 4096), row.expected) << row.meminfo << row.vmstat;
}

TEST(AnonymousPolicy, EachProcessIsAskedOnlyWhereItCouldHoldLazilyFreedPages) {
    using A = AnonymousRanges;
    using V = AnonymousVerdict;
    constexpr std::uint64_t enough = ProcessAnonymousWorthAsking;
    struct Row {
        A system;
        bool anyRange;
        std::optional<std::uint64_t> anonymousBytes;
        std::optional<std::string_view> rollup;
        V expected;
    } rows[] = {
        {A::PageOut, true, enough, std::nullopt, V::PageOut},
        {A::LeaveOut, true, enough, std::nullopt, V::LeaveOut},
        {A::AskEach, false, enough, std::nullopt, V::LeaveOut},
        {A::AskEach, true, enough - 1, std::nullopt, V::LeaveOut},
        {A::AskEach, true, enough, std::nullopt, V::AskRollup},
        // statm could not be read: the rollup decides.
        {A::AskEach, true, std::nullopt, std::nullopt, V::AskRollup},
        {A::AskEach, true, enough, "Rss: 2048 kB\nLazyFree:              0 kB\n", V::LeaveOut},
        {A::AskEach, true, enough, "Rss: 2048 kB\nLazyFree:              4 kB\n", V::PageOut},
        // A rollup that cannot be read or parsed: as with swap.
        {A::AskEach, true, enough, "", V::PageOut},
        {A::AskEach, true, enough, "Rss: 2048 kB\n", V::PageOut},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AnonymousVerdictOf(row.system, row.anyRange, row.anonymousBytes, row.rollup), row.expected)
            << static_cast<int>(row.system) << row.anyRange << row.anonymousBytes.value_or(0) << row.rollup.value_or("-");
    }
}

TEST(ProcText, OwnerRightsFromStatus) {
    const char* status = "Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t100\t101\t102\t103\n"
                         "Groups:\t4 24 27 \nCapEff:\t0000000000000008\n";
    OwnerRights rights;
    ASSERT_TRUE(ParseOwnerRights(status, 16, &rights));
    EXPECT_EQ(rights.fsuid, 1003u);  // the file-system ids are the fourth
    EXPECT_EQ(rights.fsgid, 103u);
    EXPECT_EQ(rights.groups, (std::vector<std::uint32_t>{4, 24, 27}));
    EXPECT_EQ(rights.capEffective, 8u);
    EXPECT_TRUE(ParseOwnerRights("Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\nCapEff:\t000001ffffffffff\n", 16,
                                 &rights));
    EXPECT_TRUE(rights.groups.empty());
    EXPECT_EQ(rights.capEffective, 0x1ffffffffffu);
    for (const char* bad : {"", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapEff:\t0\n",  // no Groups line
                            "Uid:\t0\t0\t0\tx\nGid:\t0\t0\t0\t0\nGroups:\t\nCapEff:\t0\n",
                            "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t1 2 3\nCapEff:\t0\n"})  // past the bound of 2
        EXPECT_FALSE(ParseOwnerRights(bad, 2, &rights)) << bad;
}

// The query and the text give a process the same ranges: this test's own
// process, with a file, shared memory, a private /dev/zero and anonymous
// memory mapped, under each rule of the page-out.
TEST(MapsQuery, TheProvidersQueryGivesTheRangesThatTheTextGives) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(maps, 0);
    MapsLine first;
    if (QueryMapping(maps, 0, false, &first, nullptr, 0) == ENOTTY) {
        close(maps);
        GTEST_SKIP() << "this kernel has no PROCMAP_QUERY";
    }
    int memfd = memfd_create("pelmo-query", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(memfd, 1 << 20), 0);
    void* shared = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    int zero = open("/dev/zero", O_RDWR | O_CLOEXEC);
    void* zeros = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE, zero, 0);
    void* anonymous = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    ASSERT_NE(zeros, MAP_FAILED);
    ASSERT_NE(anonymous, MAP_FAILED);
    struct stat status, zeroStatus;
    ASSERT_EQ(fstat(memfd, &status), 0);
    ASSERT_EQ(fstat(zero, &zeroStatus), 0);
    // As the provider knows them: the kernel's own shared memory, and the devtmpfs that holds /dev/zero.
    const std::vector<KnownDevice> known = {{major(status.st_dev), minor(status.st_dev), true},
                                            {major(zeroStatus.st_dev), minor(zeroStatus.st_dev), true}};

    auto ends = [](const std::vector<iovec>& ranges) {
        std::vector<std::uintptr_t> out;
        for (const iovec& range : ranges)
            out.push_back(reinterpret_cast<std::uintptr_t>(range.iov_base) + range.iov_len);
        return out;
    };
    struct Rule {
        bool swap, withNames, lazilyFreedCounts;
    } rules[] = {{true, true, true}, {false, true, true}, {false, false, false}};
    for (const Rule& rule : rules) {
        // Nothing is allocated between the two reads, so that both see the same mappings (an allocator may
        // map more memory at any allocation).
        std::vector<iovec> textRanges, textLazy, queryRanges, queryLazy;
        for (std::vector<iovec>* list : {&textRanges, &textLazy, &queryRanges, &queryLazy})
            list->reserve(4096);
        std::string text;
        text.reserve(4u << 20);
        char buffer[65536];
        for (ssize_t got; (got = pread(maps, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        SplitMappedRanges(text, rule.swap, known, &textRanges, &textLazy);
        bool unknown = false;
        ASSERT_EQ(QueryMaps(maps, rule.swap, rule.withNames, known, &queryRanges, &queryLazy, &unknown), 0);
        EXPECT_EQ(ends(queryRanges), ends(textRanges)) << rule.swap << rule.withNames;
        EXPECT_EQ(queryRanges.size(), textRanges.size());
        if (rule.lazilyFreedCounts) {
            EXPECT_EQ(ends(queryLazy), ends(textLazy)) << rule.swap;
        }
        // Without swap the shared memory and /dev/zero are left out, the anonymous range only freed lazily goes.
        // Held in a range (anonymous memory may merge with a neighbour's).
        auto has = [](const std::vector<iovec>& ranges, void* start) {
            auto* at = static_cast<char*>(start);
            return std::any_of(ranges.begin(), ranges.end(), [&](const iovec& r) {
                return static_cast<char*>(r.iov_base) <= at && at < static_cast<char*>(r.iov_base) + r.iov_len;
            });
        };
        EXPECT_EQ(has(queryRanges, shared), rule.swap);
        EXPECT_EQ(has(queryRanges, zeros), rule.swap);
        EXPECT_EQ(has(queryRanges, anonymous), rule.swap);
    }
    munmap(shared, 1 << 20);
    munmap(zeros, 1 << 20);
    munmap(anonymous, 1 << 20);
    close(zero);
    close(memfd);
    close(maps);
}

TEST(ProcText, KilobyteFields) {
    const char* rollup = "55d000000000-7ffd00000000 ---p 00000000 00:00 0  [rollup]\n"
                         "Rss:                2048 kB\n"
                         "LazyFree:              0 kB\n";
    std::uint64_t kb = 7;
    EXPECT_TRUE(ParseKilobyteField(rollup, "LazyFree:", &kb));
    EXPECT_EQ(kb, 0u);
    EXPECT_TRUE(ParseKilobyteField("MemTotal: 1 kB\nSwapTotal:       8388604 kB\nSwapFree: 2 kB", "SwapTotal:", &kb));
    EXPECT_EQ(kb, 8388604u);
    for (const char* bad : {"", "LazyFree:\n", "LazyFree: 12\n", "LazyFree: x kB\n", "Rss: 1 kB\n", "XLazyFree: 1 kB",
                            "LazyFree: 1 kB 2"})
        EXPECT_FALSE(ParseKilobyteField(bad, "LazyFree:", &kb)) << bad;
    // vmstat: a name that begins another one is not it.
    EXPECT_TRUE(ParseVmstatCounter("pglazyfreed 5\npglazyfree 0\npgfault 9\n", "pglazyfree", &kb));
    EXPECT_EQ(kb, 0u);
    for (const char* bad : {"", "pglazyfreed 5\n", "pglazyfree\n", "pglazyfree x\n"})
        EXPECT_FALSE(ParseVmstatCounter(bad, "pglazyfree", &kb)) << bad;
}

TEST(ProcText, StatReadsAfterTheLastParenthesis) {
    ProcStat stat{};
    EXPECT_TRUE(ParseStat("42 (a) b) (c) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12345 9 9\n", &stat));
    EXPECT_EQ(stat.name, "a) b) (c");
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.flags, 4194560u);
    EXPECT_EQ(stat.startTime, 12345u);
    EXPECT_TRUE(ParseStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 7", &stat));
    EXPECT_NE(stat.flags & 0x00200000, 0u);
    EXPECT_EQ(stat.startTime, 7u);
    EXPECT_EQ(stat.name, "kthreadd");
    for (const char* bad : {"42 no parenthesis S 1", "42 (x) S 1 2", "42 )x( S 1 42 42 0 -1 4 0 0 0 0 0 0 0 0 20 0 1 0 7",
                            "42 (x) S 1 42 42 0 -1 4 0 0 0 0 0 0 0 0 20 0 1 0"})
        EXPECT_FALSE(ParseStat(bad, &stat)) << bad;
}

TEST(ProcText, WhichProcessesHaveNoUserMemory) {
    struct Row {
        const char* stat;
        bool kernelThread;
        bool noUserMemory;
    } rows[] = {
        {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 7", true, true},
        {"42 (sleep) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12345", false, false},
        {"42 (sleep) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12345", false, false},
        {"43 (gone) Z 1 43 43 0 -1 4194564 0 0 0 0 0 0 0 0 20 0 1 0 12346", false, true},
        {"44 (dead) X 1 44 44 0 -1 4194564 0 0 0 0 0 0 0 0 20 0 1 0 12347", false, true},
        // A kernel thread stays one whatever its state.
        {"3 (rcu_gp) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 -20 1 0 8", true, true},
    };
    for (const Row& row : rows) {
        ProcStat stat{};
        ASSERT_TRUE(ParseStat(row.stat, &stat)) << row.stat;
        EXPECT_EQ(IsKernelThread(stat), row.kernelThread) << row.stat;
        EXPECT_EQ(HasNoUserMemory(stat), row.noUserMemory) << row.stat;
    }
}

TEST(ProcText, StatusNamesOnePidInItsOwnNamespaceOnly) {
    struct Row {
        const char* status;
        bool onePid;
    } rows[] = {
        {"Name:\tsh\nTgid:\t42\nNSpid:\t42\nNSpgid:\t42\n", true},
        {"Name:\tsh\nNSpid:\t42", true},
        {"Name:\tsh\nNSpid:\t1\nNSsid:\t1\t7\n", true},
        // A namespace below the one /proc shows: two pids.
        {"Name:\tsh\nNSpid:\t4242\t1\nNSpgid:\t4242\t1\n", false},
        {"Name:\tsh\nNSpid:\t\nPPid:\t1\n", false},
        // No pid namespaces at all: only the one.
        {"Name:\tsh\nPid:\t42\n", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StatusShowsOnePid(row.status), row.onePid) << row.status;
}

// Stand-ins for a locale's classification: ISO 8859 classes 0x80 to 0x9F
// as controls, KOI8-R prints box drawing there, and neither does C.
int Iso8859Control(int b) { return b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F); }
int Koi8Control(int b) { return b < 0x20 || b == 0x7F; }
int CControl(int b) { return b < 0x20 || b == 0x7F; }
int NoCallExpected(int) {
    ADD_FAILURE() << "a multibyte charset's high bytes are no business of the control rule";
    return 0;
}

TEST(ProcText, NamesAreCutAndMadeSafe) {
    const ControlCharset c = ControlCharsetOf(false, true, true, CControl);
    const ControlCharset utf8 = ControlCharsetOf(true, false, false, NoCallExpected);
    const ControlCharset latin1 = ControlCharsetOf(false, true, false, Iso8859Control);
    const ControlCharset eucjp = ControlCharsetOf(false, false, false, NoCallExpected);
    struct {
        std::string name;
        const ControlCharset& charset;
        std::string shown;
    } rows[] = {
        // C: no high byte is a character; the C1 range is an 8-bit terminal's controls.
        {"evil\n\x1b[2Jname\x7f\x80\x9b\x9f\xa0\xff", c, "evil??[2Jname????\xa0\xff"},
        // C1 controls as UTF-8 are one character each; other UTF-8 passes.
        {"c1\xc2\x85x\xc2\x9b[2J\xc2\xa0\xc3\xa9", utf8, "c1?x?[2J\xc2\xa0\xc3\xa9"},
        {"c1\xc2\x85x", c, "c1\xc2?x"},
        {"\xc2\xc2\x80\xc2", utf8, "\xc2?\xc2"},
        // A single-byte locale: its own controls go, its letters stay.
        {"x\x9b" "2J\x9b" "31mRED\xe9", latin1, "x?2J?31mRED\xe9"},
        {"\x95\x9b\xc1", ControlCharsetOf(false, true, false, Koi8Control), "\x95\x9b\xc1"},
        // EUC-JP: a high byte is part of a character, never a control alone.
        {"x\x8f\xb0\xa1\x1b", eucjp, "x\x8f\xb0\xa1?"},
    };
    char field[260];
    for (auto& row : rows) {
        CopySafeName(row.name, field, sizeof field, row.charset);
        EXPECT_EQ(std::string(field), row.shown) << row.name;
    }
    CopySafeName(std::string(400, 'a'), field, sizeof field, utf8);
    EXPECT_EQ(std::string(field).size(), 259u);
}

TEST(ErrorNumbers, LinuxWriteErrorsReadAsWin32) {
    struct {
        int errnoValue;
        std::uint32_t win32;
    } rows[] = {{ENOSPC, 112}, {EPIPE, 232}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6}, {EIO, 29}, {EDQUOT, 1295},
                {ENOTCONN, 10057}, {ECONNREFUSED, 10061}, {ESTALE, 64}, {EDESTADDRREQ, 10039}};
    // What a write to a file, pipe, socket or terminal, or the close after
    // it, can give: none may keep the fallback.
    for (int e : {EAGAIN, EBADF, EDESTADDRREQ, EDQUOT, EFAULT, EFBIG, EINVAL, EIO, ENOSPC, EPERM, EPIPE, ECONNRESET,
                  ENOTCONN, ECONNREFUSED, EMSGSIZE, ENOBUFS, ESHUTDOWN, ETIMEDOUT, ENETDOWN, ENETUNREACH, EHOSTUNREACH,
                  EHOSTDOWN, ECONNABORTED, ENETRESET, ENOTSOCK, EOPNOTSUPP, ENXIO, ENODEV, EROFS, ESTALE, EACCES})
        EXPECT_EQ(Win32ErrorOfErrno(e) & 0x20000000u, 0u) << e;
    for (auto& r : rows)
        EXPECT_EQ(Win32ErrorOfErrno(r.errnoValue), r.win32) << r.errnoValue;
    // No unmapped errno may pass for a number with a message of its own.
    for (int e = 1; e < 200; ++e) {
        std::uint32_t n = Win32ErrorOfErrno(e);
        if (e != ENOENT && e != EMFILE && e != EACCES && e != EPERM) {
            for (std::uint32_t special : {2u, 3u, 4u, 5u, 100u, 101u, 105u, 106u})
                EXPECT_NE(n, special) << e;
        }
    }
    EXPECT_EQ(Win32ErrorOfErrno(EXDEV), 0x20000000u | EXDEV);
}

}  // namespace

namespace {

iovec Range(std::uintptr_t start, std::uintptr_t end) { return {reinterpret_cast<void*>(start), end - start}; }

std::vector<std::pair<std::uintptr_t, std::uintptr_t>> Pairs(const std::vector<iovec>& ranges) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pairs;
    for (const iovec& r : ranges)
        pairs.emplace_back(reinterpret_cast<std::uintptr_t>(r.iov_base),
                           reinterpret_cast<std::uintptr_t>(r.iov_base) + r.iov_len);
    return pairs;
}

TEST(ProcText, SmapsScanFindsTheUntouchedRanges) {
    struct Row {
        const char* smaps;
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> unused;
    } rows[] = {
        {"1000-3000 r--p 00000000 fe:01 12 /var/tmp/data\nRss: 8 kB\nReferenced: 0 kB\nVmFlags: rd mr mw me\n",
         {{0x1000, 0x3000}}},
        // A page touched since the bits were cleared.
        {"1000-3000 r--p 00000000 fe:01 12 /var/tmp/data\nReferenced: 4 kB\nVmFlags: rd mr\n", {}},
        // No Referenced line, or one that does not parse: used.
        {"1000-3000 r--p 00000000 fe:01 12 /var/tmp/data\nRss: 8 kB\nVmFlags: rd\n", {}},
        {"1000-3000 r--p 00000000 fe:01 12 x\nReferenced: none\n", {}},
        // hugetlb pages are never counted as referenced: never unused.
        {"1000-3000 rw-s 00000000 00:0f 9 /anon_hugepage\nReferenced: 0 kB\nVmFlags: rd wr sh mr mw me ms de ht\n", {}},
        {"1000-3000 rw-s 00000000 00:0f 9 /x\nReferenced: 0 kB\nVmFlags: rd ht sd\n", {}},
        // The last range without a closing line, and lines before any range.
        {"Referenced: 0 kB\n1000-2000 r--p 0 0:0 0\nReferenced: 0 kB\n4000-5000 rw-p 0 0:0 0\nReferenced: 0 kB",
         {{0x1000, 0x2000}, {0x4000, 0x5000}}},
        {"1000-2000 r--p 0 0:0 0\nReferenced: 0 kB\n4000-5000 rw-p 0 0:0 0\nReferenced: 12 kB\n"
         "6000-7000 r--p 0 0:0 0\nReferenced:           0 kB\nVmFlags: rd mr mw me hto\n",
         {{0x1000, 0x2000}, {0x6000, 0x7000}}},
        // Used a little is not in use: at most one resident page in 32.
        {"1000-21000 rw-p 0 0:0 0\nRss: 128 kB\nReferenced: 4 kB\n"
         "21000-41000 rw-p 0 0:0 0\nRss: 128 kB\nReferenced: 8 kB\n"
         "41000-42000 rw-p 0 0:0 0\nRss: 4 kB\nReferenced: 4 kB\n"
         "42000-43000 rw-p 0 0:0 0\nRss: 0 kB\nReferenced: 0 kB\n",
         {{0x1000, 0x21000}, {0x42000, 0x43000}}},
        {"", {}},
    };
    for (const Row& row : rows) {
        std::vector<iovec> unused;
        UnusedRangeScan scan;
        std::string_view text = row.smaps;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            ScanSmapsLine(text.substr(0, end), &scan, &unused);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        FinishSmapsScan(&scan, &unused);
        EXPECT_EQ(Pairs(unused), row.unused) << row.smaps;
    }
}

std::vector<iovec> UnusedOfSmaps(std::string_view text) {
    std::vector<iovec> unused;
    UnusedRangeScan scan;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        ScanSmapsLine(text.substr(0, end), &scan, &unused);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    FinishSmapsScan(&scan, &unused);
    return unused;
}

// The lists as the provider builds them, file and anonymous ranges in turn,
// the anonymous ones joined after the sort: every unused range is kept.
TEST(ProcText, TheJoinedListsKeepEveryUnusedRangeOfEitherKind) {
    const char* smaps =
        "1000-2000 r--p 00000000 fe:01 12 /usr/bin/x\nRss: 4 kB\nReferenced: 0 kB\n"
        "2000-9000 rw-p 00000000 00:00 0 [heap]\nRss: 28 kB\nReferenced: 0 kB\n"
        "9000-a000 r--p 00000000 fe:01 13 /var/tmp/data\nRss: 4 kB\nReferenced: 0 kB\n"
        "a000-b000 rw-p 00000000 00:00 0\nRss: 4 kB\nReferenced: 4 kB\n"
        "b000-c000 r--p 00000000 fe:01 14 /var/tmp/more\nRss: 4 kB\nReferenced: 0 kB\n"
        "c000-f000 rw-p 00000000 00:00 0\nRss: 12 kB\nReferenced: 0 kB\n";
    std::string maps;
    for (std::string_view text = smaps; !text.empty();) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.starts_with("Rss") && !line.starts_with("Referenced"))
            maps += std::string(line) + "\n";
        text.remove_prefix(end + 1);
    }
    for (bool swap : {false, true}) {
        std::vector<iovec> pageOut, whereLazilyFreed;
        SplitMappedRanges(maps, swap, {}, &pageOut, &whereLazilyFreed);
        FollowAnonymousVerdict(AnonymousVerdict::PageOut, &pageOut, &whereLazilyFreed);
        KeepUnusedRanges(&pageOut, UnusedOfSmaps(smaps));
        EXPECT_EQ(Pairs(pageOut), (std::vector<std::pair<std::uintptr_t, std::uintptr_t>>{
                                      {0x1000, 0x2000}, {0x2000, 0x9000}, {0x9000, 0xa000}, {0xb000, 0xc000},
                                      {0xc000, 0xf000}}))
            << swap;
    }
}

TEST(ProcText, OnlyRangesThatSmapsShowsUnchangedAndUnusedAreKept) {
    struct Row {
        std::vector<iovec> ranges, unused;
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> kept;
    } rows[] = {
        {{Range(0x1000, 0x2000), Range(0x3000, 0x5000), Range(0x8000, 0x9000)},
         {Range(0x3000, 0x5000), Range(0x8000, 0x9000)},
         {{0x3000, 0x5000}, {0x8000, 0x9000}}},
        // A range that grew or shrank between the reads counts as used.
        {{Range(0x1000, 0x2000), Range(0x3000, 0x5000)}, {Range(0x1000, 0x3000), Range(0x3000, 0x4000)}, {}},
        // Unused ranges the page-out is not given stay out.
        {{Range(0x3000, 0x5000)}, {Range(0x1000, 0x2000), Range(0x3000, 0x5000), Range(0x6000, 0x7000)},
         {{0x3000, 0x5000}}},
        {{Range(0x1000, 0x2000)}, {}, {}},
        {{}, {Range(0x1000, 0x2000)}, {}},
    };
    for (Row& row : rows) {
        KeepUnusedRanges(&row.ranges, row.unused);
        EXPECT_EQ(Pairs(row.ranges), row.kept);
    }
}

}  // namespace

namespace {

TEST(ProcText, UnitPathOfEitherKindOfHost) {
    struct Row {
        const char* cgroup;
        bool found;
        const char* path;
    } rows[] = {
        {"0::/system.slice/cron.service\n", true, "/system.slice/cron.service"},
        // Hybrid: systemd's own hierarchy names the unit, as the unified one does.
        {"12:cpu,cpuacct:/system.slice\n1:name=systemd:/system.slice/cron.service\n0::/system.slice/cron.service\n",
         true, "/system.slice/cron.service"},
        // Legacy, with no unified line at all.
        {"3:memory:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n", true,
         "/user.slice/user-1000.slice/session-2.scope"},
        {"1:name=systemd,other:/a.slice/b.service\n", true, "/a.slice/b.service"},
        {"0::/\n", true, "/"},
        {"0::/odd:name.service\n", true, "/odd:name.service"},
        {"5:cpuset:/\n", false, ""},
        {"0::\n", false, ""},
        {"garbage\n", false, ""},
        {"", false, ""},
    };
    for (const Row& row : rows) {
        std::string_view path;
        EXPECT_EQ(ParseUnitPath(row.cgroup, &path), row.found) << row.cgroup;
        if (row.found) {
            EXPECT_EQ(path, row.path) << row.cgroup;
        }
    }
}

}  // namespace

namespace {

std::vector<RangeFigures> FiguresOfSmaps(std::string_view text) {
    std::vector<iovec> unused;
    std::vector<RangeFigures> figures;
    UnusedRangeScan scan;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        ScanSmapsLine(text.substr(0, end), &scan, &unused, &figures);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    FinishSmapsScan(&scan, &unused, &figures);
    return figures;
}

}  // namespace

TEST(ProcText, StatGivesTheFaultCounts) {
    ProcStat stat{};
    ASSERT_TRUE(ParseStat("42 (a) S 1 42 42 0 -1 4194560 100 7 30 0 5 3 0 0 20 0 1 0 12345 9 9\n", &stat));
    EXPECT_EQ(stat.minorFaults, 100u);
    EXPECT_EQ(stat.majorFaults, 30u);
    EXPECT_FALSE(ParseStat("42 (a) S 1 42 42 0 -1 4194560 x 7 30 0 5 3 0 0 20 0 1 0 12345 9 9\n", &stat));
}

TEST(ProcText, PressureSomeAvg10InHundredths) {
    std::uint32_t hundredths = 0;
    EXPECT_TRUE(ParseSomeAvg10("some avg10=1.25 avg60=0.50 avg300=0.00 total=123\nfull avg10=0.00 ...\n", &hundredths));
    EXPECT_EQ(hundredths, 125u);
    EXPECT_TRUE(ParseSomeAvg10("some avg10=100.00 avg60=0.00", &hundredths));
    EXPECT_EQ(hundredths, 10000u);
    for (const char* bad : {"", "full avg10=1.00", "some avg10=1.5 avg60=0", "some avg10=101.00", "some avg10=x.00"})
        EXPECT_FALSE(ParseSomeAvg10(bad, &hundredths)) << bad;
}

// What only swap would let a page-out take of the unused ranges: their
// private anonymous pages (a file range's copies too), lazily freed ones
// aside, and nothing of a range in use or of a host with swap.
TEST(ProcText, WhatSwapWouldTakeIsTheAnonymousPartOfTheUnusedRanges) {
    RangeFigures heap{0x1000, 0x2000, false, true, 98304, 0, 98304, 98304, 0};
    RangeFigures lazy{0x3000, 0x4000, false, true, 2048, 0, 2048, 2048, 1024};
    RangeFigures busy{0x5000, 0x6000, false, false, 4096, 0, 4096, 4096, 0};
    RangeFigures file{0x7000, 0x8000, true, true, 600, 500, 100, 100, 0};  // 100 KB of copied pages
    std::vector<RangeFigures> figures = {heap, lazy, busy, file};
    EXPECT_EQ(SwapWouldTakeKb(figures, AnonymousRanges::LeaveOut), 98304u + 1024u + 100u);
    EXPECT_EQ(SwapWouldTakeKb(figures, AnonymousRanges::AskEach), 98304u + 1024u + 100u);
    EXPECT_EQ(SwapWouldTakeKb(figures, AnonymousRanges::PageOut), 0u);
}

// The pressure's total; the stall a run added, less the host's
// own rate; and what the pressure after a piece decides.
TEST(ProcText, AStallBudgetReadsThePressureAndDecidesAfterEachPiece) {
    std::uint64_t total = 0;
    ASSERT_TRUE(ParseSomeTotal("some avg10=0.73 avg60=1.99 avg300=1.02 total=200366060\nfull avg10=0.73 avg60=1.99 "
                               "avg300=1.02 total=79066139\n",
                               &total));
    EXPECT_EQ(total, 200366060u);
    for (const char* bad : {"full avg10=0.00 avg60=0.00 avg300=0.00 total=5", "some avg10=0.00 avg60=0.00 avg300=0.00",
                            "some avg10=0.00 avg60=0.00 total=-5", "some total=5x"})
        EXPECT_FALSE(ParseSomeTotal(bad, &total)) << bad;
    struct {
        std::uint64_t now, start, elapsed;
        std::uint32_t background;
        std::uint64_t added;
    } const added[] = {
        {150000, 100000, 1000000, 0, 50000},    // 50 ms waited in a second of a quiet host
        {150000, 100000, 1000000, 199, 30100},  // of which 19.9 ms its own 1.99 % would have given
        {150000, 100000, 1000000, 900, 0},      // no more than the host's own rate
        {90000, 100000, 1000000, 0, 0},         // a total that went back
    };
    for (const auto& row : added)
        EXPECT_EQ(StallAddedUs(row.now, row.start, row.elapsed, row.background), row.added) << row.now;
    struct {
        StallFinding finding;
        StallStep step;
    } const steps[] = {
        {{100000, 20000, 200, 1020, true}, StallStep::GoOn},
        {{100000, 20000, 1000, 0, true}, StallStep::KeepTheRest},     // its own piece raised it
        {{100000, 20000, 0, 1024, true}, StallStep::KeepTheRest},     // it took a MiB of it back
        {{100000, 20000, 5000, 9000, false}, StallStep::GoOn},        // nothing of it left to keep
        {{100000, 100000, 0, 0, true}, StallStep::StopPagingOut},     // the budget spent
        {{100000, 150000, 50000, 0, false}, StallStep::StopPagingOut},
    };
    for (const auto& row : steps)
        EXPECT_EQ(StallStepOf(row.finding), row.step) << row.finding.addedUs << " " << row.finding.addedByPieceUs;
}

// The texts of what else reclaims: /proc/swaps, a zram device's figures,
// and the one value of a sysfs file.
TEST(ProcText, SwapAreasZramAndSysfsValues) {
    SwapsLine swap;
    ASSERT_TRUE(ParseSwapsLine("/dev/zram0                              partition\t16777212\t1182720\t100", &swap));
    EXPECT_EQ(swap.name, "/dev/zram0");
    EXPECT_EQ(swap.type, "partition");
    EXPECT_EQ(swap.sizeKb, 16777212u);
    EXPECT_EQ(swap.usedKb, 1182720u);
    ASSERT_TRUE(ParseSwapsLine("/var/tmp/a\\040swap file 2097148 0 -2", &swap));
    EXPECT_EQ(swap.name, "/var/tmp/a\\040swap");
    for (const char* bad : {"Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority", "", "/swap file 10 20 -2",
                            "/swap file 10 0", "/swap file 10 0 -2 more", "/swap file x 0 -2"})
        EXPECT_FALSE(ParseSwapsLine(bad, &swap)) << bad;
    std::uint64_t stored = 0, compressed = 0, memory = 0;
    EXPECT_TRUE(ParseZramMmStat("1210580992 257949696 263585792        0 263585792    12345     0     0     0\n",
                                &stored, &compressed, &memory));
    EXPECT_EQ(std::vector<std::uint64_t>({stored, compressed, memory}),
              std::vector<std::uint64_t>({1210580992u, 257949696u, 263585792u}));
    EXPECT_FALSE(ParseZramMmStat("1210580992 257949696\n", &stored, &compressed, &memory));
    std::uint64_t number = 0;
    EXPECT_TRUE(ParseSysfsNumber("134217728\n", &number));
    EXPECT_EQ(number, 134217728u);
    EXPECT_FALSE(ParseSysfsNumber("12\n13\n", &number));
    EXPECT_FALSE(ParseSysfsNumber("-1\n", &number));
    EXPECT_EQ(SysfsWord("pageout\n"), "pageout");
    EXPECT_EQ(SysfsWord("on"), "on");
    EXPECT_EQ(SysfsWord("on\noff\n"), "");
    bool on = false;
    EXPECT_TRUE(ParseSysfsFlag("Y\n", &on) && on);
    EXPECT_TRUE(ParseSysfsFlag("N\n", &on) && !on);
    EXPECT_FALSE(ParseSysfsFlag("1\n", &on));
}

// What a page-out could take of each range: its pages that no other process
// maps, of anonymous memory only where it can go, of a file only within
// the owner's rights.
// Only a present page that this process alone maps could leave; without
// swap only a file's page, or one of an anonymous range given for its
// lazily freed pages.
TEST(PagemapTest, APageCouldLeaveOnlyWhereAPageOutWouldTakeIt) {
    constexpr std::uint64_t P = PagePresent, F = PageOfFileOrSharedMemory, A = PageMappedAlone;
    constexpr std::uint64_t Swapped = std::uint64_t{1} << 62, Frame = 0x12345;
    struct {
        std::uint64_t entry;
        bool swap, anonymousRange, could;
    } rows[] = {
        {P | F | A | Frame, false, false, true},   // a file's page, this process's alone
        {P | F | Frame, false, false, false},      // another maps it too
        {P | A, false, false, false},              // an anonymous copy in a file's range, no swap
        {P | A, true, false, true},                // the same with swap
        {P | A, false, true, true},                // of a range given for lazily freed pages
        {F | A, true, false, false},               // not present
        {Swapped | A, true, true, false},          // in swap already
        {0, true, true, false},
        {P | F | A, true, true, true},
    };
    for (auto& row : rows)
        EXPECT_EQ(PageCouldLeave(row.entry, row.swap, row.anonymousRange), row.could) << std::hex << row.entry;
}

TEST(ProcText, TheEstimateTakesOnlyWhatAPageOutCould) {
    auto figures = FiguresOfSmaps(
        "1000-9000 rw-p 00000000 00:00 0 [heap]\nRss: 32 kB\nPrivate_Clean: 4 kB\nPrivate_Dirty: 20 kB\n"
        "Referenced: 0 kB\nAnonymous: 24 kB\nLazyFree: 8 kB\n"
        "9000-f000 r--p 00000000 fe:01 13 /usr/lib/libx.so\nRss: 24 kB\nShared_Clean: 16 kB\nPrivate_Clean: 8 kB\n"
        "Private_Dirty: 0 kB\nReferenced: 24 kB\nAnonymous: 0 kB\n"
        "f000-11000 rw-p 00006000 fe:01 13 /usr/lib/libx.so\nRss: 8 kB\nPrivate_Clean: 0 kB\nPrivate_Dirty: 8 kB\n"
        "Referenced: 8 kB\nAnonymous: 4 kB\n");
    ASSERT_EQ(figures.size(), 3u);
    EXPECT_FALSE(figures[0].fileBacked);
    EXPECT_TRUE(figures[1].fileBacked);
    EXPECT_TRUE(figures[0].unused);
    EXPECT_FALSE(figures[1].unused);
    using A = AnonymousRanges;
    struct {
        std::size_t range;
        A anonymous;
        bool ownerMay;
        std::uint64_t kb;
    } rows[] = {
        {0, A::PageOut, true, 24},  // all private pages, with swap
        {0, A::AskEach, true, 8},   // without, only the lazily freed
        {1, A::PageOut, true, 8},   // the shared 16 kB stay
        {1, A::PageOut, false, 0},  // a file the owner may not page out
        {2, A::PageOut, true, 4},   // the copied pages; the dirty file page is written back first
        {2, A::LeaveOut, true, 0},
    };
    for (auto& row : rows)
        EXPECT_EQ(PageOutEstimateKb(figures[row.range], row.anonymous, row.ownerMay), row.kb) << row.range;

    // Over the page-out's list: a range without figures of its own counts
    // as neither in use nor taken.
    std::vector<iovec> ranges = {{reinterpret_cast<void*>(0x1000), 0x8000},
                                 {reinterpret_cast<void*>(0x9000), 0x6000},
                                 {reinterpret_cast<void*>(0x20000), 0x1000}};
    RangeSums sums = SumRangeFigures(ranges, figures, A::PageOut, [](const RangeFigures&) { return true; });
    EXPECT_EQ(sums.estimateKb, 32u);
    EXPECT_EQ(sums.inUseKb, 24u);
}

TEST(ProcText, AnOwnerMayPageOutWhatItOwnsOrMayWrite) {
    OwnerRights owner;
    owner.fsuid = 1000;
    owner.fsgid = 100;
    owner.groups = {27};
    struct {
        std::uint32_t uid, gid, mode;
        std::uint64_t caps;
        bool may;
    } rows[] = {
        {1000, 0, 0444, 0, true},   // its own, even read-only
        {0, 0, 0644, 0, false},     // root's, which it may only read
        {0, 0, 0646, 0, true},      // anyone may write it
        {0, 27, 0664, 0, true},     // by a supplementary group
        {0, 100, 0664, 0, true},    // by its own group
        {0, 28, 0664, 0, false},
        {0, 0, 0644, 1u << 3, true},  // CAP_FOWNER
        {0, 0, 0644, 1u << 1, true},  // CAP_DAC_OVERRIDE
    };
    for (auto& row : rows) {
        owner.capEffective = row.caps;
        EXPECT_EQ(OwnerMayPageOutFile(owner, row.uid, row.gid, row.mode), row.may) << row.uid << " " << row.mode;
    }
}
