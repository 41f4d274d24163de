#include "platform/linux/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The two buffers of the program's reads: a file is read at a time, never
// from within the read of another (a line's handler reads no file by these
// readers), so one of each serves, and no read allocates. Not reentrant.
constexpr std::size_t LineBufferBytes = 64 * 1024;
char LineBuffer[LineBufferBytes];
// Pages of it that no read reaches take no memory.
char FileBuffer[MostFileBytes];

// One pread, made again where it keeps being interrupted, TriesPerCall
// times at most.
ssize_t ReadAt(int fd, char* buffer, std::size_t count, off_t offset) {
    ssize_t got;
    int tries = 0;
    do
        got = pread(fd, buffer, count, offset);
    while (got < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < TriesPerCall);
    return got;
}

// A record in one read from the start; one that fills the room may be cut.
int ReadRecordInto(int fd, char* buffer, std::size_t room, std::string_view* text) {
    *text = {};
    ssize_t got = ReadAt(fd, buffer, room, 0);
    if (got < 0)
        return errno;
    if (static_cast<std::size_t>(got) == room)
        return E2BIG;
    *text = {buffer, static_cast<std::size_t>(got)};
    return 0;
}

}  // namespace

std::size_t PageSize() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

int OpenProcFile(int directory, const char* name) { return openat(directory, name, O_RDONLY | O_CLOEXEC); }

int ReadRecord(int fd, RecordBuffer& buffer, std::string_view* text) {
    return ReadRecordInto(fd, buffer, sizeof buffer, text);
}

int ReadProcRecord(int directory, const char* name, RecordBuffer& buffer, std::string_view* text) {
    int fd = OpenProcFile(directory, name);
    if (fd < 0)
        return errno;
    int failure = ReadRecord(fd, buffer, text);
    close(fd);
    return failure;
}

int ReadWholeFile(int fd, std::string_view* text) {
    std::size_t used = 0;
    *text = {};
    for (;;) {
        if (used == sizeof FileBuffer)
            return E2BIG;
        ssize_t got = ReadAt(fd, FileBuffer + used, sizeof FileBuffer - used, static_cast<off_t>(used));
        if (got < 0)
            return errno;
        if (got == 0) {
            *text = {FileBuffer, used};
            return 0;
        }
        used += static_cast<std::size_t>(got);
    }
}

int ReadLargeRecord(int fd, std::string_view* text) { return ReadRecordInto(fd, FileBuffer, sizeof FileBuffer, text); }

int ReadProcFile(int directory, const char* name, std::string_view* text) {
    int fd = OpenProcFile(directory, name);
    if (fd < 0)
        return errno;
    int failure = ReadWholeFile(fd, text);
    close(fd);
    return failure;
}

int ReadLinesFromStart(int fd, std::size_t mostBytes, bool (*line)(std::string_view, void*), void* context) {
    std::size_t held = 0;
    off_t offset = 0;
    // The rest of a line longer than the buffer, whose start was handed on
    // cut, is passed over up to its end.
    bool passingOver = false;
    for (;;) {
        ssize_t got = ReadAt(fd, LineBuffer + held, LineBufferBytes - held, offset);
        if (got < 0)
            return errno;
        offset += got;
        if (static_cast<std::size_t>(offset) > mostBytes)
            return E2BIG;
        held += static_cast<std::size_t>(got);
        std::string_view text(LineBuffer, held);
        std::size_t used = 0;
        for (std::size_t end; (end = text.find('\n', used)) != std::string_view::npos; used = end + 1) {
            if (passingOver)
                passingOver = false;
            else if (!line(text.substr(used, end - used), context))
                return E2BIG;
        }
        if (got == 0) {
            // The end of the file, maybe within a last line with no LF.
            return held > used && !passingOver && !line(text.substr(used), context) ? E2BIG : 0;
        }
        if (used == 0 && held == LineBufferBytes) {
            // A line as long as the buffer: handed on cut, once.
            if (!passingOver && !line(text, context))
                return E2BIG;
            passingOver = true;
            used = held;
        }
        std::memmove(LineBuffer, LineBuffer + used, held - used);
        held -= used;
    }
}
