// The console calls on Linux: descriptors 1 and 2, errno under Win32 numbers,
// and the abort report converted to the user's locale.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "console/console_api.h"
#include "platform/linux/name_safety.h"
#include "platform/linux/win32_base_linux.h"

extern "C" const char __ehdr_start[] __attribute__((weak, visibility("hidden")));

namespace {

bool DescriptorMissing[3];

// The locale's bytes for each character 0x80 to 0xFF of the program's own
// single-byte form, worked out at start-up so the abort path converts
// without the C library's conversion state or heap.
struct ConsoleCharacter {
    unsigned char length;
    char bytes[MB_LEN_MAX];
};
ConsoleCharacter ConsoleForm[128];

// Closest plain letters, for a locale that has no umlauts.
char PlainLetterOf(unsigned char c) {
    switch (c) {
    case 0xC4: return 'A';
    case 0xD6: return 'O';
    case 0xDC: return 'U';
    case 0xE4: return 'a';
    case 0xF6: return 'o';
    case 0xFC: return 'u';
    case 0xDF: return 's';
    default: return '?';
    }
}

void PrepareConsoleForm() {
    for (unsigned c = 0x80; c <= 0xFF; ++c) {
        ConsoleCharacter& form = ConsoleForm[c - 0x80];
        std::mbstate_t state{};
        std::size_t length = std::wcrtomb(form.bytes, static_cast<wchar_t>(c), &state);
        if (length == static_cast<std::size_t>(-1) || length == 0 || length > MB_LEN_MAX) {
            form.bytes[0] = PlainLetterOf(static_cast<unsigned char>(c));
            length = 1;
        }
        form.length = static_cast<unsigned char>(length);
    }
}

// A missing descriptor 0, 1 or 2 is filled with /dev/null, so that nothing
// opened later (a locale file, /proc) can land there and receive the report.
void HoldMissingStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd)
        DescriptorMissing[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    for (int fd = 0; fd < 3; ++fd) {
        if (!DescriptorMissing[fd])
            continue;
        int placeholder = open("/dev/null", O_RDWR);
        if (placeholder > 2)
            close(placeholder);
    }
}


}  // namespace

namespace os {

void ReportCrashesWith(CrashReport) {}

void StartConsole() {
    HoldMissingStandardDescriptors();
    // A reader that went away, or a file at its size limit, is a failed
    // write like any other (EPIPE, EFBIG), not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    std::setlocale(LC_CTYPE, "");
    PrepareConsoleForm();
}

void StopConsole() {}

HANDLE GetStdHandle(DWORD which) {
    int fd = which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    if (DescriptorMissing[fd])
        return nullptr;
    return StandardHandleOf(fd);
}

DWORD GetFileType(HANDLE file) {
    int fd = DescriptorOfStandardHandle(file);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        return FILE_TYPE_UNKNOWN;
    if (S_ISCHR(status.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;
}

// A write that takes nothing without a failure is tried again this often,
// then counts as failed: it must neither pass for success nor spin.
constexpr int ZeroWriteTries = 3;

// Writes every byte, as WriteFile does on a blocking handle: a short write,
// an interrupted one or a non-blocking descriptor that is full all wait and
// go on.
BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void*) {
    int fd = DescriptorOfStandardHandle(file);
    if (written != nullptr)
        *written = 0;
    if (fd < 0) {
        SetLastErrorNumber(6);  // ERROR_INVALID_HANDLE
        return FALSE;
    }
    const char* next = static_cast<const char*>(bytes);
    std::size_t left = count;
    int zeroWrites = 0;
    while (left > 0) {
        ssize_t done = write(fd, next, left);
        if (done > 0) {
            next += done;
            left -= static_cast<std::size_t>(done);
            zeroWrites = 0;
        } else if (done == 0) {
            if (++zeroWrites >= ZeroWriteTries) {
                SetLastErrorNumber(29);  // ERROR_WRITE_FAULT
                *written = count - static_cast<DWORD>(left);
                return FALSE;
            }
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            pollfd ready = {fd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else {
            SetLastErrorOfErrno(errno);
            return FALSE;
        }
    }
    if (written != nullptr)
        *written = count - static_cast<DWORD>(left);
    return TRUE;
}

BOOL FinishStandardHandle(HANDLE file) {
    int fd = DescriptorOfStandardHandle(file);
    if (fd < 0) {
        SetLastErrorNumber(6);  // ERROR_INVALID_HANDLE
        return FALSE;
    }
    // Linux closes the descriptor even when close fails, EINTR included: it
    // is never closed twice, and any failure means bytes may be lost.
    if (close(fd) != 0) {
        SetLastErrorOfErrno(errno);
        return FALSE;
    }
    return TRUE;
}

std::size_t ConvertReportToConsole(char* text, std::size_t length, std::size_t capacity) {
    char original[1024];
    if (length > sizeof original)
        length = sizeof original;
    std::memcpy(original, text, length);
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(original[i]);
        const char* form = &original[i];
        std::size_t formLength = 1;
        if (c >= 0x80) {
            form = ConsoleForm[c - 0x80].bytes;
            formLength = ConsoleForm[c - 0x80].length;
        }
        if (out + formLength > capacity)
            break;
        std::memcpy(text + out, form, formLength);
        out += formLength;
    }
    return out;
}

std::size_t ConvertFileNameToConsole(char*, std::size_t length, std::size_t) { return length; }

// No debugger hand-off on Linux: the report is always written.
bool DebuggerIsPresent() { return false; }

void RaiseToDebugger(DWORD) { std::abort(); }

void ExitProcess(unsigned status) { std::exit(static_cast<int>(status)); }

// Where /proc/self/exe cannot be read (no /proc), the name the program was
// started under stands in for it.
// A program file replaced while it runs (a package upgrade during a timer's
// run) is still the program: the kernel's mark for it is cut, by the rule
// that the provider applies to listed names.
std::size_t ProgramFilePath(char* buffer, std::size_t capacity) {
    ssize_t length = readlink("/proc/self/exe", buffer, capacity - 1);
    if (length <= 0) {
        length = static_cast<ssize_t>(strnlen(program_invocation_name, capacity - 1));
        std::memcpy(buffer, program_invocation_name, static_cast<std::size_t>(length));
    }
    std::string_view path(buffer, static_cast<std::size_t>(length));
    struct stat status;
    if (path.ends_with(DeletedMark) && stat("/proc/self/exe", &status) == 0 && status.st_nlink == 0)
        length -= static_cast<ssize_t>(DeletedMark.size());
    buffer[length] = '\0';
    return static_cast<std::size_t>(length);
}

std::uintptr_t ImageBase() { return reinterpret_cast<std::uintptr_t>(__ehdr_start); }

std::string_view ProgramFileNameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string_view SystemNotice() { return {}; }

// JOURNAL_STREAM holds "device:inode" of the stream systemd connected;
// standard error is the journal only where it is that very stream.
bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat status;
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &status) == 0 &&
           status.st_dev == device && status.st_ino == inode;
}

bool StandardErrorIsTerminal() { return isatty(2) == 1; }

std::size_t ShowControlsAsMarks(char* text, std::size_t length) {
    return MaskControlBytes(text, length, LocaleControlCharset());
}

std::string_view TextLineEnd() { return "\n"; }

std::string_view ManualPointer() { return "See pelmotrine(8) for the whole manual."; }

}  // namespace os
