// The floor of a walk: the plainest loop of kernel calls that does the
// program's work with its guarantees and nothing more, and writes the same
// report to standard output. The snapshot: /proc with each process's stat
// (its identity and whether it has user memory), its pidfd inode where
// pidfds have unique ones, and its exe link (else the name in stat), with
// the name cut and made safe as the program does. For each process: the
// name line; where it may be opened, its pidfd, maps and statm, the
// identity checked after them; statm before and after; maps (and, where
// the system leaves room for lazily freed pages, smaps_rollup) for the
// same ranges as the program, by the same policy and the same devices
// (without swap, tmpfs, memfd and other shared memory stay); one page-out
// of them, split as the kernel needs. No abstraction of its own, no Win32
// vocabulary.
//
// The idle floor (--idle-floor=SECONDS) is the least an idle run must do
// beside that: the mark (clear_refs) of every process, the wait, then for
// each the same Before, its smaps read once and scanned by the program's
// own parser, the page-out of the unused ranges alone, and After. The gated
// floor (--gated-floor=SECONDS) asks pagemap first, by the program's rule of
// which pages could leave, and neither marks nor reads a process with none.
//
// Usage: walk_floor > REPORT   (exit status 1 when the report could not be
// written whole)
//        walk_floor --idle-floor=SECONDS > REPORT
//        walk_floor --gated-floor=SECONDS > REPORT
//        walk_floor --ranges-to=FILE   writes the ranges it would page out,
//                                      for the bench's bare page-out
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmotrine/report_texts.h"
#include "platform/double_byte.h"
#include "platform/linux/page_out.h"
#include "platform/linux/range_reading.h"
#include "platform/linux/name_safety.h"
#include "platform/linux/page_out_policy.h"
#include "platform/linux/proc_text.h"

namespace {

constexpr long PidFilesystemMagic = 0x50494446;  // PID_FS_MAGIC

struct Listed {
    unsigned pid;
    bool mayOpen;
    std::uint64_t startTime;
    std::uint64_t inode;
    std::string name;
};

std::vector<char> Text(65536);

// Reads a file from its start through `fd` into Text; the bytes read, or -1.
// A file of one record (stat, statm, smaps_rollup) comes whole in one read.
ssize_t ReadWhole(int fd, bool oneRecord = false) {
    std::size_t used = 0;
    for (;;) {
        if (used == Text.size())
            Text.resize(Text.size() * 2);
        ssize_t got = pread(fd, Text.data() + used, Text.size() - used, static_cast<off_t>(used));
        if (got < 0)
            return -1;
        used += static_cast<std::size_t>(got);
        if (got == 0 || oneRecord)
            return static_cast<ssize_t>(used);
    }
}

std::string_view ReadFile(int directory, const char* name, bool oneRecord = false) {
    int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t got = ReadWhole(fd, oneRecord);
    close(fd);
    return got > 0 ? std::string_view(Text.data(), static_cast<std::size_t>(got)) : std::string_view();
}

bool ProcIsOfOwnNamespace() {
    char self[32], own[32];
    ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    std::snprintf(own, sizeof own, "%d", getpid());
    return std::strcmp(self, own) == 0 && StatusShowsOnePid(ReadFile(AT_FDCWD, "/proc/self/status"));
}

bool PidfdsHaveUniqueInodes() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0u));
    struct statfs filesystem;
    if (pidfd < 0)
        return false;
    bool unique = fstatfs(pidfd, &filesystem) == 0 && filesystem.f_type == PidFilesystemMagic;
    close(pidfd);
    return unique;
}

AnonymousRanges AnonymousRangesOfThisSystem() {
    std::string meminfo(ReadFile(AT_FDCWD, "/proc/meminfo"));
    return AnonymousRangesOfSystem(meminfo, ReadFile(AT_FDCWD, "/proc/vmstat"), static_cast<std::uint64_t>(getpagesize()));
}

// The name the report shows: the exe link's file name (without the mark of
// a deleted file), else stat's, cut by the image-path rule.
std::string NameOf(int proc, unsigned pid, const ProcStat& stat, bool statRead) {
    char path[32], target[PATH_MAX];
    std::snprintf(path, sizeof path, "%u/exe", pid);
    ssize_t length = statRead && IsKernelThread(stat) ? -1 : readlinkat(proc, path, target, sizeof target);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target))
        return std::string(statRead ? stat.name : "?");
    std::string_view file(target, static_cast<std::size_t>(length));
    file.remove_prefix(file.rfind('/') + 1);
    struct stat status;
    if (file.ends_with(DeletedMark) && fstatat(proc, path, &status, 0) == 0 && status.st_nlink == 0)
        file.remove_suffix(DeletedMark.size());
    return std::string(ImageFileNameOf(file));
}

std::vector<Listed> TakeSnapshot(bool ownNamespace, bool uniqueInodes) {
    std::vector<Listed> listed;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        std::exit(1);
    while (dirent* item = readdir(proc)) {
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        Listed entry{static_cast<unsigned>(std::strtoul(item->d_name, nullptr, 10)), false, 0, 0, {}};
        char path[300];
        std::snprintf(path, sizeof path, "%s/stat", item->d_name);
        std::string_view text = ReadFile(dirfd(proc), path, true);
        if (text.empty())
            continue;  // ended
        ProcStat stat{};
        bool statRead = ParseStat(text, &stat);
        entry.startTime = stat.startTime;
        entry.mayOpen = ownNamespace && statRead && !HasNoUserMemory(stat);
        if (entry.mayOpen && uniqueInodes) {
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, entry.pid, 0u));
            struct stat status;
            entry.mayOpen = pidfd >= 0 && fstat(pidfd, &status) == 0;
            if (entry.mayOpen)
                entry.inode = status.st_ino;
            if (pidfd >= 0)
                close(pidfd);
        }
        entry.name = NameOf(dirfd(proc), entry.pid, stat, statRead);
        listed.push_back(std::move(entry));
    }
    closedir(proc);
    return listed;
}

// Standard output in 128-byte blocks, as the program writes a file.
char Block[128];
std::size_t BlockFill = 0;
bool WriteFailed = false;

void WriteOut() {
    WriteFailed = WriteFailed || (BlockFill > 0 && write(1, Block, BlockFill) != static_cast<ssize_t>(BlockFill));
    BlockFill = 0;
}

void WriteLine(std::string_view text) {
    std::string line = std::string(text) + "\r\n";
    for (char c : line) {
        Block[BlockFill++] = c;
        if (BlockFill == sizeof Block)
            WriteOut();
    }
}

// The anonymous bytes that the last measurement read, which the trim after
// it takes as the program does.
std::optional<std::uint64_t> MeasuredAnonymousBytes;

void WriteMeasurement(std::string_view prefix, std::string_view failure, int statm) {
    std::uint64_t size = 0, pages = 0, anonymousPages = 0;
    ssize_t got = ReadWhole(statm, true);
    std::string_view text(Text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    MeasuredAnonymousBytes.reset();
    if (ParseStatmAnonymousPages(text, &anonymousPages))
        MeasuredAnonymousBytes = anonymousPages * static_cast<std::uint64_t>(getpagesize());
    if (ParseStatmPages(text, &size, &pages) && size > 0)
        WriteLine(std::string(prefix) + std::to_string(pages * static_cast<std::uint64_t>(getpagesize()) / 1024) +
                  std::string(texts::KbSuffix));
    else
        WriteLine(failure);
}

bool IsStillListed(int pidfd, const Listed& entry, bool uniqueInodes) {
    if (uniqueInodes) {
        pollfd exited = {pidfd, POLLIN, 0};
        return poll(&exited, 1, 0) == 0;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", entry.pid);
    ProcStat stat{};
    return ParseStat(ReadFile(AT_FDCWD, path, true), &stat) && stat.startTime == entry.startTime && !HasNoUserMemory(stat);
}

// The devices known to hold shared memory or not, where there is no swap:
// the program's own list, with the mounts of each process that maps a
// device not on it, as the program reads them.
std::vector<KnownDevice> Devices;

// The private anonymous ranges that the last RangesToPageOut gave the
// page-out for their lazily freed pages.
std::vector<iovec> LazilyFreedGiven;

// The ranges the program gives the page-out, by its own policy; false where
// maps cannot be read.
bool RangesToPageOut(const Listed& entry, int pidfd, int maps, AnonymousRanges rule, bool uniqueInodes,
                     std::vector<iovec>* ranges, std::vector<iovec>* whereLazilyFreed) {
    ssize_t got = ReadWhole(maps);
    if (got < 0)
        return false;
    std::string_view text(Text.data(), static_cast<std::size_t>(got));  // the mount reads use a buffer of their own
    bool swapAvailable = rule == AnonymousRanges::PageOut;
    if (SplitMappedRanges(text, swapAvailable, Devices, ranges, whereLazilyFreed) && !swapAvailable) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/mountinfo", entry.pid);
        int mountinfo = open(path, O_RDONLY | O_CLOEXEC);
        if (mountinfo >= 0 && IsStillListed(pidfd, entry, uniqueInodes)) {
            AddMountDevices(mountinfo, &Devices);
            SplitMappedRanges(text, swapAvailable, Devices, ranges, whereLazilyFreed);
        }
        if (mountinfo >= 0)
            close(mountinfo);
    }
    AnonymousVerdict verdict =
        AnonymousVerdictOf(rule, !whereLazilyFreed->empty(), MeasuredAnonymousBytes, std::nullopt);
    if (verdict == AnonymousVerdict::AskRollup) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/smaps_rollup", entry.pid);
        int rollup = open(path, O_RDONLY | O_CLOEXEC);
        got = rollup >= 0 && IsStillListed(pidfd, entry, uniqueInodes) ? ReadWhole(rollup, true) : -1;
        if (rollup >= 0)
            close(rollup);
        std::string_view text = got > 0 ? std::string_view(Text.data(), static_cast<std::size_t>(got)) : "";
        verdict = AnonymousVerdictOf(rule, !whereLazilyFreed->empty(), MeasuredAnonymousBytes, text);
    }
    LazilyFreedGiven.clear();
    if (verdict == AnonymousVerdict::PageOut)
        LazilyFreedGiven = *whereLazilyFreed;
    FollowAnonymousVerdict(verdict, ranges, whereLazilyFreed);
    return true;
}

struct OpenFiles {
    int pidfd = -1;
    int maps = -1;
    int statm = -1;
};

// The listed process's pidfd, maps and statm, opened before its identity is
// checked again; false, with what was opened closed, where it is not the
// listed process or cannot be opened.
bool OpenListed(const Listed& entry, bool uniqueInodes, OpenFiles* files) {
    char path[32];
    if (entry.mayOpen)
        files->pidfd = static_cast<int>(syscall(SYS_pidfd_open, entry.pid, 0u));
    struct stat status;
    if (files->pidfd >= 0 && (!uniqueInodes || (fstat(files->pidfd, &status) == 0 && status.st_ino == entry.inode))) {
        std::snprintf(path, sizeof path, "/proc/%u/maps", entry.pid);
        files->maps = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (files->maps >= 0) {
        std::snprintf(path, sizeof path, "/proc/%u/statm", entry.pid);
        files->statm = open(path, O_RDONLY | O_CLOEXEC);
    }
    return files->statm >= 0 && IsStillListed(files->pidfd, entry, uniqueInodes);
}

void CloseFiles(const OpenFiles& files) {
    for (int fd : {files.statm, files.maps, files.pidfd}) {
        if (fd >= 0)
            close(fd);
    }
}

std::vector<iovec> Ranges, WhereLazilyFreed;

// One block: the name line and, where the process may be opened, Before,
// the step and After.
template <typename Step>
void ReportBlock(const Listed& entry, const ControlCharset& charset, bool uniqueInodes, Step step) {
    char name[260];
    CopySafeName(entry.name, name, sizeof name, charset);
    WriteLine(std::string(name) + std::string(texts::NameSeparator) + std::to_string(entry.pid));
    OpenFiles files;
    if (OpenListed(entry, uniqueInodes, &files)) {
        WriteMeasurement(texts::BeforePrefix, texts::BeforeFailure, files.statm);
        step(files);
        WriteMeasurement(texts::AfterPrefix, texts::AfterFailure, files.statm);
    } else {
        WriteLine(texts::StepFailure);
    }
    CloseFiles(files);
    WriteLine(texts::Empty);
}

void ReportAndTrim(const Listed& entry, const ControlCharset& charset, AnonymousRanges rule, bool uniqueInodes) {
    ReportBlock(entry, charset, uniqueInodes, [&](const OpenFiles& files) {
        bool read = RangesToPageOut(entry, files.pidfd, files.maps, rule, uniqueInodes, &Ranges, &WhereLazilyFreed);
        if (!read || !((Ranges.empty() && !WhereLazilyFreed.empty()) || PageOutRanges(files.pidfd, Ranges)))
            WriteLine(texts::StepFailure);
    });
}

void WriteBanner() {
    for (std::string_view line : {texts::BannerTitle, texts::BannerSubtitle, texts::Empty, texts::Heading})
        WriteLine(line);
}

int FinishReport() {
    WriteOut();
    return WriteFailed || close(1) != 0 ? 1 : 0;
}

// Whether a page of `ranges` could leave, by pagemap, as the program asks.
bool AnyPageCouldLeave(unsigned pid, const std::vector<iovec>& ranges, bool swapAvailable, bool anonymous) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/pagemap", pid);
    int pagemap = open(path, O_RDONLY | O_CLOEXEC);
    if (pagemap < 0)
        return true;
    std::uint64_t entries[512];
    const std::uint64_t page = static_cast<std::uint64_t>(getpagesize());
    bool found = false;
    for (std::size_t r = 0; r < ranges.size() && !found; ++r) {
        std::uint64_t at = reinterpret_cast<std::uintptr_t>(ranges[r].iov_base) / page;
        const std::uint64_t end = at + ranges[r].iov_len / page;
        while (at < end && !found) {
            std::uint64_t asked = std::min<std::uint64_t>(end - at, std::size(entries));
            ssize_t got = pread(pagemap, entries, asked * 8, static_cast<off_t>(at * 8));
            if (got <= 0) {
                found = true;  // not known: as if it could
                break;
            }
            for (ssize_t i = 0; i < got / 8 && !found; ++i)
                found = PageCouldLeave(entries[i], swapAvailable, anonymous);
            at += static_cast<std::uint64_t>(got / 8);
        }
    }
    close(pagemap);
    return found;
}

// The mark of one process: false where it was left unmarked, the gated
// floor having found nothing in it that could leave.
bool Mark(const Listed& entry, AnonymousRanges rule, bool uniqueInodes, bool gated) {
    OpenFiles files;
    bool could = true;
    if (OpenListed(entry, uniqueInodes, &files)) {
        bool swapAvailable = rule == AnonymousRanges::PageOut;
        if (gated && RangesToPageOut(entry, files.pidfd, files.maps, rule, uniqueInodes, &Ranges, &WhereLazilyFreed))
            could = AnyPageCouldLeave(entry.pid, Ranges, swapAvailable, false) ||
                    AnyPageCouldLeave(entry.pid, LazilyFreedGiven, swapAvailable, true);
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/clear_refs", entry.pid);
        int clearRefs = could ? open(path, O_WRONLY | O_CLOEXEC) : -1;
        if (clearRefs >= 0 && write(clearRefs, rule == AnonymousRanges::LeaveOut ? "3" : "1", 1) != 1)
            std::perror(path);
        if (clearRefs >= 0)
            close(clearRefs);
    }
    CloseFiles(files);
    return could;
}

std::vector<iovec> Unused;
std::vector<RangeFigures> Figures;

// The walk after the wait: smaps read once and scanned, the unused ranges
// paged out.
void ReportAndTrimUnused(const Listed& entry, const ControlCharset& charset, AnonymousRanges rule, bool uniqueInodes,
                         bool marked) {
    ReportBlock(entry, charset, uniqueInodes, [&](const OpenFiles& files) {
        if (!marked) {
            WriteLine(texts::NothingToTake);
            return;
        }
        if (!RangesToPageOut(entry, files.pidfd, files.maps, rule, uniqueInodes, &Ranges, &WhereLazilyFreed) ||
            Ranges.empty())
            return;
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%u/smaps", entry.pid);
        int smaps = open(path, O_RDONLY | O_CLOEXEC);
        ssize_t got = smaps >= 0 ? ReadWhole(smaps) : -1;
        if (smaps >= 0)
            close(smaps);
        Unused.clear();
        Figures.clear();
        UnusedRangeScan scan;
        std::string_view text(Text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            ScanSmapsLine(text.substr(0, end), &scan, &Unused, &Figures);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        FinishSmapsScan(&scan, &Unused, &Figures);
        KeepUnusedRanges(&Ranges, Unused);
        if (!Ranges.empty() && !PageOutRanges(files.pidfd, Ranges))
            WriteLine(texts::StepFailure);
    });
}

int IdleWalk(unsigned seconds, bool gated, const ControlCharset& charset, AnonymousRanges rule, bool uniqueInodes) {
    std::vector<Listed> listed = TakeSnapshot(ProcIsOfOwnNamespace(), uniqueInodes);
    std::vector<bool> marked;
    for (const Listed& entry : listed)
        marked.push_back(Mark(entry, rule, uniqueInodes, gated));
    sleep(seconds);
    WriteBanner();
    for (std::size_t i = 0; i < listed.size(); ++i)
        ReportAndTrimUnused(listed[i], charset, rule, uniqueInodes, marked[i]);
    return FinishReport();
}

// For the bench's bare page-out, untimed: the count of processes listed, then
// for each one the walk would page out its pid, its range count and the
// ranges it would give the page-out.
int WriteRangesTo(const char* path, const std::vector<Listed>& listed, AnonymousRanges rule, bool uniqueInodes) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return 1;
    std::uint64_t count = listed.size();
    std::fwrite(&count, sizeof count, 1, file);
    for (const Listed& entry : listed) {
        OpenFiles files;
        if (OpenListed(entry, uniqueInodes, &files) &&
            RangesToPageOut(entry, files.pidfd, files.maps, rule, uniqueInodes, &Ranges, &WhereLazilyFreed)) {
            std::int32_t pid = static_cast<std::int32_t>(entry.pid);
            auto ranges = static_cast<std::uint32_t>(Ranges.size());
            std::fwrite(&pid, sizeof pid, 1, file);
            std::fwrite(&ranges, sizeof ranges, 1, file);
            std::fwrite(Ranges.data(), sizeof(iovec), Ranges.size(), file);
        }
        CloseFiles(files);
    }
    return std::fclose(file) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    DoubleByteSetup();
    ControlCharset charset = LocaleControlCharset();
    bool ownNamespace = ProcIsOfOwnNamespace();
    bool uniqueInodes = PidfdsHaveUniqueInodes();
    AnonymousRanges rule = AnonymousRangesOfThisSystem();
    if (rule != AnonymousRanges::PageOut)
        AddSharedMemoryDevices(&Devices);
    for (std::string_view idle : {"--idle-floor=", "--gated-floor="}) {
        if (argc >= 2 && std::string_view(argv[1]).starts_with(idle))
            return IdleWalk(static_cast<unsigned>(std::strtoul(argv[1] + idle.size(), nullptr, 10)),
                            idle == "--gated-floor=", charset, rule, uniqueInodes);
    }
    if (argc >= 2 && std::string_view(argv[1]).starts_with("--ranges-to="))
        return WriteRangesTo(argv[1] + 12, TakeSnapshot(ownNamespace, uniqueInodes), rule, uniqueInodes);
    WriteBanner();
    for (const Listed& entry : TakeSnapshot(ownNamespace, uniqueInodes))
        ReportAndTrim(entry, charset, rule, uniqueInodes);
    return FinishReport();
}
