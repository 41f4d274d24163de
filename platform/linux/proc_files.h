// The bounded readers of /proc files, shared by the snapshot and the process
// operations: a whole small file into a buffer its caller owns, and a file
// without a bound (maps, smaps, mountinfo) a line at a time through one
// buffer with a cap on what it may give. Neither allocates.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

// A call that keeps answering EINTR or EAGAIN is given up after this many
// tries, so that no step can hold the walk for ever.
constexpr int TriesPerCall = 3;

std::size_t PageSize();

// The room for a file of one record (stat, statm, smaps_rollup, meminfo),
// which a caller holds on its stack: each is well under 4 KiB.
constexpr std::size_t RecordBytes = 4096;
using RecordBuffer = char[RecordBytes];

int OpenProcFile(int directory, const char* name);

// Reads a file of one record from its start through `fd`, in one read,
// which the kernel fills with the whole record; `text` then holds it. Gives
// 0, the errno of the failure (ESRCH or ENOENT where the process has
// ended), or E2BIG where the record fills the buffer.
int ReadRecord(int fd, RecordBuffer& buffer, std::string_view* text);
// The same for a file that it opens and closes.
int ReadProcRecord(int directory, const char* name, RecordBuffer& buffer, std::string_view* text);

// Reads a file from its start through `fd`, until a read gives nothing,
// into the one buffer of MostFileBytes for such files; `text` holds it until
// the next such read. Gives 0, the errno of the failure, or E2BIG where the
// file does not fit. For the files of a few lines more than a record
// (vmstat, cgroup, swaps).
constexpr std::size_t MostFileBytes = 1u << 20;
int ReadWholeFile(int fd, std::string_view* text);
// The same for a file that it opens and closes.
int ReadProcFile(int directory, const char* name, std::string_view* text);
// Reads a file of one record that may outgrow RecordBytes (status, whose
// Groups line may be long) into the same buffer, in one read: the kernel
// makes such a record whole before it gives any of it, so that a second
// read, which would only make it again to find its end, is not needed.
// Gives 0, the errno of the failure, or E2BIG where it fills the buffer.
int ReadLargeRecord(int fd, std::string_view* text);

// Reads a file from its start a line at a time and hands each line to
// `line` with `context`; gives 0, or the errno of the failure, or E2BIG once
// the file has given more than `mostBytes`, or once `line` has answered
// false. No line of the files it reads comes near the buffer's 64 KiB; one
// that did is handed on cut to its first 64 KiB, and the rest of it passed
// over, so that no piece of it passes for a line of its own. It reads
// through one buffer for the program: not reentrant.
int ReadLinesFromStart(int fd, std::size_t mostBytes, bool (*line)(std::string_view, void*), void* context);

template <typename Line>
int ReadLinesFromStart(int fd, std::size_t mostBytes, Line&& line) {
    using Callable = std::remove_reference_t<Line>;
    return ReadLinesFromStart(
        fd, mostBytes, [](std::string_view text, void* context) { return (*static_cast<Callable*>(context))(text); },
        &line);
}
