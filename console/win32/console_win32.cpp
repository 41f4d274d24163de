// The console calls on Windows: the platform's own, plus the start-up that
// keeps every failure report on the console streams.
#include <cstring>

#include "console/console_api.h"
#include "platform/control_bytes.h"
#include "platform/double_byte.h"

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter;
os::CrashReport CrashReported;

// Our own failures are handled by the program; a crash gets the program's
// abort report where it asked for one; anything else goes where it went
// before. Without this the platform could show its error dialog or start a
// just-in-time debugger for them, and end the process with the crash's
// code.
LONG WINAPI ConsoleFailureFilter(EXCEPTION_POINTERS* failure) {
    const EXCEPTION_RECORD& record = *failure->ExceptionRecord;
    if (record.ExceptionCode == FailureExceptionCode)
        return EXCEPTION_EXECUTE_HANDLER;
    if (CrashReported != nullptr)
        CrashReported(record.ExceptionCode, reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    return PreviousFilter != nullptr ? PreviousFilter(failure) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace os {

void StartConsole() {
    // No dialog on any failure path: the program reports on its streams.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    PreviousFilter = SetUnhandledExceptionFilter(ConsoleFailureFilter);
}

void StopConsole() { SetUnhandledExceptionFilter(PreviousFilter); }

void ReportCrashesWith(CrashReport report) { CrashReported = report; }

HANDLE GetStdHandle(DWORD which) { return ::GetStdHandle(which); }

DWORD GetFileType(HANDLE file) { return ::GetFileType(file); }

BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped) {
    return ::WriteFile(file, bytes, count, written, static_cast<OVERLAPPED*>(overlapped));
}

BOOL FinishStandardHandle(HANDLE) { return TRUE; }

// The program's own texts are in its single-byte form, whose bytes are the
// first 256 Unicode characters: they are widened as they are and made into
// the console's code page from there, so that an umlaut comes out right
// whatever the ANSI code page (what the system cannot show becomes its
// nearest letter). On a western system the bytes are the ones CharToOemA
// gives.
std::size_t ConvertReportToConsole(char* text, std::size_t length, std::size_t capacity) {
    wchar_t wide[1024];
    if (length > sizeof wide / sizeof wide[0])
        length = sizeof wide / sizeof wide[0];
    for (std::size_t i = 0; i < length; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    int converted = length == 0 ? 0
        : ::WideCharToMultiByte(CP_OEMCP, 0, wide, static_cast<int>(length), text, static_cast<int>(capacity), nullptr,
                                nullptr);
    return converted > 0 ? static_cast<std::size_t>(converted) : 0;
}

// A file name is in the ANSI code page.
std::size_t ConvertFileNameToConsole(char* text, std::size_t length, std::size_t) {
    text[length] = '\0';
    ::CharToOemA(text, text);
    return std::strlen(text);
}

bool DebuggerIsPresent() { return ::IsDebuggerPresent() != FALSE; }

void RaiseToDebugger(DWORD code) {
    ::RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    ::ExitProcess(1);
}

void ExitProcess(unsigned status) { ::ExitProcess(status); }

std::size_t ProgramFilePath(char* buffer, std::size_t capacity) {
    DWORD length = ::GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(capacity));
    if (length >= capacity)
        length = static_cast<DWORD>(capacity - 1);
    buffer[length] = '\0';
    return length;
}

std::uintptr_t ImageBase() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)); }

std::string_view ProgramFileNameOf(std::string_view path) { return NameAfterLastSeparator(path, "\\"); }

// IsWow64Process is looked up, since Windows XP before SP2 lacks it.
std::string_view SystemNotice() {
    using Wow64Query = BOOL(WINAPI*)(HANDLE, BOOL*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto isWow64Process = kernel == nullptr ? nullptr
        : reinterpret_cast<Wow64Query>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    if (isWow64Process == nullptr || !isWow64Process(GetCurrentProcess(), &wow64) || !wow64)
        return {};
    return "pelmotrine.exe is the 32-bit exe: on this 64-bit Windows it cannot show working sets above 4 GiB. "
           "Run pelmotrine64.exe here.\r\n";
}

bool StandardErrorIsJournal() { return false; }

bool StandardErrorIsTerminal() {
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(handle, &mode) != FALSE;
}

// The ANSI code page's 0x80 to 0x9F are letters and signs (1252's euro,
// quotes, dashes), never C1 controls; in UTF-8 (65001) C1 comes as C2 80
// to C2 9F.
std::size_t ShowControlsAsMarks(char* text, std::size_t length) {
    return MaskControlBytes(text, length, ControlCharsetOf(::GetACP() == CP_UTF8, false, false, nullptr));
}

std::string_view TextLineEnd() { return "\r\n"; }

std::string_view ManualPointer() { return "See README.txt beside the exe for the whole manual."; }

}  // namespace os

// Every failure the program raises is caught by the program itself, so the
// runtime's default handler for an uncaught C++ exception never runs; ours
// keeps its name demangler (a third of the exe) out of the image.
namespace __gnu_cxx {
void __verbose_terminate_handler() { ::ExitProcess(3); }
}  // namespace __gnu_cxx
