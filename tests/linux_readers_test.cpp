// The bounded readers of /proc files and the page-out, on files and
// mappings of the test's own: where each reader's bounds fall, and what a
// page-out does past a range that the kernel refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/page_out.h"
#include "platform/linux/proc_files.h"

namespace {

// A file that holds `text`, read through its descriptor as a /proc file is.
int FileOf(const std::string& text) {
    int fd = memfd_create("pelmo-reader", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (std::size_t done = 0; done < text.size();) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        EXPECT_GT(put, 0);
        done += static_cast<std::size_t>(put);
    }
    return fd;
}

struct Lines {
    int failure;
    std::vector<std::string> lines;
};

Lines LinesOf(const std::string& text, std::size_t mostBytes = 1u << 30, std::size_t stopAfter = ~std::size_t{0}) {
    int fd = FileOf(text);
    Lines read;
    read.failure = ReadLinesFromStart(fd, mostBytes, [&](std::string_view line) {
        read.lines.emplace_back(line);
        return read.lines.size() < stopAfter;
    });
    close(fd);
    return read;
}

TEST(LineReader, HandsOnEveryLineAndStopsAtItsBounds) {
    const std::string longest(65536, 'x');  // as long as the buffer: whole
    const std::string longer(70000, 'y');   // longer: cut, and no piece of it is a line of its own
    struct Row {
        std::string text;
        int failure;
        std::vector<std::string> lines;
    } rows[] = {
        {"", 0, {}},
        {"a", 0, {"a"}},
        {"a\n", 0, {"a"}},
        {"a\n\nb", 0, {"a", "", "b"}},
        {std::string(65535, 'z') + "\nnext\n", 0, {std::string(65535, 'z'), "next"}},
        {longest + "\nnext\n", 0, {longest, "next"}},
        {"first\n" + longer + "\nnext\n", 0, {"first", longer.substr(0, 65536), "next"}},
        {longer, 0, {longer.substr(0, 65536)}},
    };
    for (const Row& row : rows) {
        Lines read = LinesOf(row.text);
        EXPECT_EQ(read.failure, row.failure) << row.text.size();
        EXPECT_EQ(read.lines, row.lines) << row.text.size();
    }
    // Past the cap on bytes, or once a line is answered false: E2BIG.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(LinesOf(many, many.size()).failure, 0);
    EXPECT_EQ(LinesOf(many, many.size() - 1).failure, E2BIG);
    Lines stopped = LinesOf(many, many.size(), 3);
    EXPECT_EQ(stopped.failure, E2BIG);
    EXPECT_EQ(stopped.lines.size(), 3u);
}

TEST(RecordReaders, AWholeRecordFitsAndOneThatFillsTheRoomFails) {
    struct Row {
        std::size_t bytes;
        int failure;
    } rows[] = {{0, 0}, {1, 0}, {RecordBytes - 1, 0}, {RecordBytes, E2BIG}, {RecordBytes + 100, E2BIG}};
    for (const Row& row : rows) {
        int fd = FileOf(std::string(row.bytes, 'r'));
        RecordBuffer buffer;
        std::string_view text = "unset";
        EXPECT_EQ(ReadRecord(fd, buffer, &text), row.failure) << row.bytes;
        EXPECT_EQ(text.size(), row.failure == 0 ? row.bytes : 0) << row.bytes;
        close(fd);
    }
    struct WholeRow {
        std::size_t bytes;
        int failure;
    } wholeRows[] = {{0, 0}, {MostFileBytes - 1, 0}, {MostFileBytes, E2BIG}};
    for (const WholeRow& row : wholeRows) {
        for (auto read : {ReadWholeFile, ReadLargeRecord}) {
            int fd = FileOf(std::string(row.bytes, 'w'));
            std::string_view text = "unset";
            EXPECT_EQ(read(fd, &text), row.failure) << row.bytes;
            EXPECT_EQ(text.size(), row.failure == 0 ? row.bytes : 0) << row.bytes;
            close(fd);
        }
    }
}

// Three pieces of a clean file on disk, the middle one locked: the kernel
// refuses it, and the page-out goes on past it.
TEST(PageOut, ARefusedRangeLeavesTheRangesAfterItPagedOut) {
    // Pieces of 2 MiB, so that no large folio of the file's cache lies
    // across two of them (the kernel leaves such a folio where it is).
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), piece = 2u << 20;
    char path[] = "pelmo-page-out-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    struct statfs filesystem;
    if (fstatfs(fd, &filesystem) != 0 || filesystem.f_type == 0x01021994) {  // TMPFS_MAGIC: no disk behind
        close(fd);
        GTEST_SKIP() << "the test's folder holds no file that can leave memory";
    }
    std::string bytes(3 * piece, 'p');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fsync(fd), 0);  // pages under writeback would stay
    auto* area = static_cast<char*>(mmap(nullptr, 3 * piece, PROT_READ, MAP_PRIVATE, fd, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Three mappings, not one: split by giving the middle one other rights.
    ASSERT_EQ(mprotect(area + piece, piece, PROT_READ | PROT_EXEC), 0);
    volatile char sum = 0;
    for (std::size_t at = 0; at < 3 * piece; at += page)
        sum = static_cast<char>(sum + area[at]);
    // By the system call itself: the sanitizers make mlock a call that
    // locks nothing.
    if (syscall(SYS_mlock, area + piece, piece) != 0) {
        munmap(area, 3 * piece);
        close(fd);
        GTEST_SKIP() << "cannot lock memory here";
    }
    // Freshly faulted pages reach the lists that reclaim sees once the
    // per-CPU batches are drained, which dropping unmapped cache does.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0u));
    ASSERT_GE(pidfd, 0);
    std::vector<iovec> ranges = {{area, piece}, {area + piece, piece}, {area + 2 * piece, piece}};
    EXPECT_TRUE(PageOutRanges(pidfd, ranges));
    auto residentPages = [&](char* start) {
        std::vector<unsigned char> resident(piece / page);
        EXPECT_EQ(mincore(start, piece, resident.data()), 0);
        std::size_t count = 0;
        for (unsigned char r : resident)
            count += r & 1;
        return count;
    };
    EXPECT_EQ(residentPages(area + piece), piece / page);
    EXPECT_LE(residentPages(area + 2 * piece), 16u);
    EXPECT_LE(residentPages(area), 16u);
    close(pidfd);
    syscall(SYS_munlock, area + piece, piece);
    munmap(area, 3 * piece);
    close(fd);
}

}  // namespace
