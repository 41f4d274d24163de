// The interface between the console layer and the system: the calls behind
// the standard output stream, the failure hand-off and the abort report, and
// the two ways the texts that are no report differ per system. It declares
// nothing else. Calls under Win32 names keep the Win32 contract;
// the few whose contract is our own have names of their own.
#pragma once

#include <string_view>

#include "platform/win32_base.h"

#if !defined(_WIN32)

constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;

#endif

// The application-defined exception code under which the program's own
// failures are raised to a debugger.
constexpr DWORD FailureExceptionCode = 0xE0504C4D;

namespace os {

HANDLE GetStdHandle(DWORD which);
DWORD GetFileType(HANDLE file);
BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped);
// Ends the program's writes to a standard handle; FALSE, with the last
// error set, where the system reports at that moment a failure that the
// writes did not show. Linux closes the descriptor, since close reports
// such failures (a network file system, some quotas). Windows leaves the
// handle open, as the process's own: its writes are not buffered, so a
// close there has no failure to report, and the system closes the handle
// at exit.
BOOL FinishStandardHandle(HANDLE file);
// Whether a debugger is attached to the program, and so wants its failures
// as they stand (IsDebuggerPresent on Windows, never on Linux).
bool DebuggerIsPresent();
[[noreturn]] void ExitProcess(unsigned status);

// Converts the abort report in place from the program's single-byte form to
// the console's character set (CharToOemA on Windows). The Linux form may
// need more bytes than it was given (UTF-8), so it takes the buffer's
// capacity and gives the new length.
std::size_t ConvertReportToConsole(char* text, std::size_t length, std::size_t capacity);
// The same for a file name, which comes in the system's own form for names:
// the ANSI code page on Windows (CharToOemA again), the locale's own
// encoding on Linux (left as it is).
std::size_t ConvertFileNameToConsole(char* text, std::size_t length, std::size_t capacity);
// Raises a failure the program declined to handle as a non-continuable
// system exception, for the debugger that asked for it; never returns.
[[noreturn]] void RaiseToDebugger(DWORD code);
// The path of the running program's image, NUL-ended, in `buffer`; gives its
// length, 0 when it cannot be had. Needs no heap.
std::size_t ProgramFilePath(char* buffer, std::size_t capacity);
// Where the running program's image starts in memory.
std::uintptr_t ImageBase();
// The file name of a path that ProgramFilePath gave: after the last '\' by
// the double-byte rule on Windows; after the last '/' byte on Linux, where
// '/' is never part of a character.
std::string_view ProgramFileNameOf(std::string_view path);

// A line for standard error before the report about the system the program
// runs on, with its line end, or nothing: the 32-bit exe on 64-bit Windows
// cannot show working sets above 4 GiB and says which exe to run instead.
std::string_view SystemNotice();

// Whether standard error is the journal's stream, which takes each line as
// an entry of its own (systemd names it in JOURNAL_STREAM; never on
// Windows): there the abort report goes without its CRs and without its
// empty last line, which would be an empty entry at priority err.
bool StandardErrorIsJournal();

// Whether standard error is a terminal that a person watches (Linux: a tty;
// Windows: a console), so that a long wait may show itself there.
bool StandardErrorIsTerminal();

// Makes '?' of each byte of `text` that this system's terminal could take
// as a control (see MaskControlBytes: C0, DEL and C1 as the locale or code
// page writes them), in place, and gives the new length. Every text that
// echoes what someone gave or named (an argument, a settings line, a
// pattern, a path) goes through it on its way to a stream.
std::size_t ShowControlsAsMarks(char* text, std::size_t length);

// The line end of texts that are no report (usage, version): the system's
// own, since scripts read them; the report keeps CR LF everywhere.
std::string_view TextLineEnd();
// The usage text's last line: where this system's user finds the manual.
std::string_view ManualPointer();

// Where the system lets the program catch a crash (an access violation,
// say) before it ends the process, hands it to `report`, which never
// returns: Windows, from its unhandled-exception filter. Linux leaves a
// crash to its signal, whose status (128 + the signal) means only that.
using CrashReport = void (*)(DWORD code, std::uintptr_t address);
void ReportCrashesWith(CrashReport report);

// Puts the console's own start-up in place (before the first report line)
// and takes it down again (in ExitProgram).
void StartConsole();
void StopConsole();

}  // namespace os
