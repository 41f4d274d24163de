#include "console/output_stream.h"

#include <cstdint>
#include <cstring>

#include "console/console_api.h"
#include "console/failures.h"

namespace {

constexpr std::size_t BufferSize = 128;
// The program's own I/O failure number for a file not open for output, used
// whatever made the open fail; a failed write-out takes the system's number.
constexpr int OpenFailureNumber = 105;
constexpr char LineEnd[] = {'\r', '\n'};

struct StandardOutputStream {
    bool open;
    HANDLE handle;
    bool lineMode;
    char buffer[BufferSize];
    std::size_t fill;
    // 0 for none; read and cleared together by CheckWriteFailure.
    int pendingFailureNumber;
};

StandardOutputStream Stream;

bool OpenStandardOutput() {
    Stream.fill = 0;
    HANDLE handle = os::GetStdHandle(STD_OUTPUT_HANDLE);
    // A process started without standard handles gets a null one: that is
    // no handle either, and nothing may be typed or closed through it.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return false;
    // A value that cannot be typed was never a handle of ours: a parent can
    // pass one the child did not inherit, and in the child it may be a live
    // handle of someone else's (the runtime's own, for one). It is left open.
    DWORD type = os::GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN)
        return false;
    Stream.handle = handle;
    Stream.lineMode = type == FILE_TYPE_CHAR;
    Stream.open = true;
    return true;
}

// One WriteFile of the buffer; the bytes are gone whether or not it worked.
bool WriteOutBuffer() {
    if (Stream.fill == 0)
        return true;
    DWORD written = 0;
    BOOL ok = os::WriteFile(Stream.handle, Stream.buffer, static_cast<DWORD>(Stream.fill), &written, nullptr);
    Stream.fill = 0;
    if (!ok)
        Stream.pendingFailureNumber = static_cast<int>(os::GetLastError());
    return ok != 0;
}

void AppendPiece(std::string_view piece) {
    if (!Stream.open && !OpenStandardOutput()) {
        Stream.pendingFailureNumber = OpenFailureNumber;
        return;
    }
    while (piece.size() >= BufferSize - Stream.fill) {
        std::size_t room = BufferSize - Stream.fill;
        std::memcpy(Stream.buffer + Stream.fill, piece.data(), room);
        Stream.fill = BufferSize;
        piece.remove_prefix(room);
        if (!WriteOutBuffer())
            return;  // the rest of a piece whose write-out failed is dropped
    }
    std::memcpy(Stream.buffer + Stream.fill, piece.data(), piece.size());
    Stream.fill += piece.size();
}

}  // namespace

void ResetStandardOutput() { Stream = {}; }

bool StandardOutputIsOpen() { return Stream.open; }

void WriteOutStandardOutput() {
    if (Stream.open)
        WriteOutBuffer();
}

void FinishStandardOutput() {
    if (!Stream.open)
        return;
    WriteOutBuffer();
    Stream.open = false;
    if (!os::FinishStandardHandle(Stream.handle) && Stream.pendingFailureNumber == 0)
        Stream.pendingFailureNumber = static_cast<int>(os::GetLastError());
}

// A write failure is an I/O failure whatever its number.
void CheckWriteFailure() {
    if (Stream.pendingFailureNumber == 0)
        return;
    int number = Stream.pendingFailureNumber;
    Stream.pendingFailureNumber = 0;
    RaiseInOutError(number);
}

void WriteAnswer(std::string_view text) {
    // The same checks as the report's: a handle that cannot be typed is
    // neither written nor closed.
    if (!Stream.open && !OpenStandardOutput())
        RaiseInOutError(OpenFailureNumber);
    HANDLE handle = Stream.handle;
    Stream.open = false;
    DWORD written = 0;
    bool wrote = os::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // The answer is complete only once standard output is closed.
    if (!wrote || !os::FinishStandardHandle(handle))
        RaiseInOutError(static_cast<int>(os::GetLastError()));
}

void WriteNotice(std::string_view text) {
    HANDLE handle = os::GetStdHandle(STD_ERROR_HANDLE);
    if (text.empty() || handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return;
    DWORD written = 0;
    os::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void WriteReportLine(std::string_view text) {
    AppendPiece(text);
    AppendPiece({LineEnd, sizeof LineEnd});
    if (Stream.open && Stream.lineMode)
        WriteOutBuffer();
    CheckWriteFailure();
}
