#include "console/program_end.h"

#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "console/console_api.h"
#include "console/decimal_text.h"
#include "console/failures.h"
#include "console/output_stream.h"

namespace {

constexpr std::size_t ReportCapacity = 1024;

// The program's own I/O failure numbers (100 read past the end of a file,
// 101 disk write error, 106 invalid numeric input) and the system's 2 to 5
// have texts of their own; any other number is shown as it is. Bytes 0xF6
// and 0xFC are the o and u umlauts of the program's own single-byte form;
// the console call converts them for the terminal.
struct MessageRow {
    int number;
    const char* text;
};
constexpr MessageRow InOutMessages[] = {
    {2, "Datei nicht gefunden"},
    {3, "Ung\xFCltiger Dateiname"},
    {4, "Zu viele ge\xF6" "ffnete Dateien"},
    {5, "Dateizugriff verweigert"},
    {100, "Versuch hinter dem Dateiende zu lesen"},
    {101, "Zu wenig Speicherplatz"},
    {106, "Ung\xFCltige numerische Eingabe"},
};
constexpr const char OutOfMemoryMessage[] = "Zu wenig Arbeitsspeicher";
constexpr const char TerminationMessage[] = "Unerwarteter Abbruch";
constexpr const char AccessViolationMessage[] = "Zugriffsverletzung";
constexpr DWORD AccessViolationCode = 0xC0000005;

// Appends to a bounded buffer, cutting what does not fit.
struct ReportWriter {
    char* buffer;
    std::size_t capacity;
    std::size_t length;
};

void Append(ReportWriter& w, const char* bytes, std::size_t count) {
    std::size_t room = w.capacity - w.length;
    if (count > room)
        count = room;
    std::memcpy(w.buffer + w.length, bytes, count);
    w.length += count;
}

void Append(ReportWriter& w, const char* text) { Append(w, text, std::strlen(text)); }

void AppendSignedDecimal(ReportWriter& w, int value) {
    if (value < 0)
        Append(w, "-", 1);
    char digits[MostDecimalDigits];
    std::string_view text = DecimalDigits(value < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                                                    : static_cast<std::uint64_t>(value),
                                          digits);
    Append(w, text.data(), text.size());
}

void AppendHex8(ReportWriter& w, std::uint32_t value) {
    char digits[8];
    for (int i = 7; i >= 0; --i, value >>= 4)
        digits[i] = "0123456789ABCDEF"[value & 0xF];
    Append(w, digits, sizeof digits);
}

std::uint32_t OffsetInImage(std::uintptr_t address) {
    return static_cast<std::uint32_t>(address - os::ImageBase());
}

// The message of an I/O failure with this number, in the program's own
// single-byte form, NUL-ended in `buffer`.
void InOutErrorMessage(int number, char* buffer, std::size_t capacity) {
    ReportWriter w{buffer, capacity - 1, 0};
    bool known = false;
    for (const MessageRow& row : InOutMessages) {
        if (row.number == number) {
            Append(w, row.text);
            known = true;
        }
    }
    if (!known) {
        Append(w, "E/A-Fehler ");
        AppendSignedDecimal(w, number);
    }
    buffer[w.length] = '\0';
}

using Conversion = std::size_t (*)(char* text, std::size_t length, std::size_t capacity);

// Appends a piece in the console's character set, converted on its own: the
// program's texts from its single-byte form, the module name from the
// system's form for file names.
void AppendConverted(ReportWriter& w, std::string_view piece, Conversion convert) {
    char converted[ReportCapacity];
    std::size_t length = piece.size() < sizeof converted / 2 ? piece.size() : sizeof converted / 2;
    std::memcpy(converted, piece.data(), length);
    Append(w, converted, convert(converted, length, sizeof converted - 1));
}

// The abort report's text, in the console's character set, without its
// final empty line; gives its length.
std::size_t ComposeAbortReport(char* buffer, std::size_t capacity, const char* className,
                               std::string_view moduleName, std::uint32_t offset, const char* message) {
    char headBytes[ReportCapacity / 4], tailBytes[ReportCapacity / 4];
    ReportWriter head{headBytes, sizeof headBytes, 0};
    Append(head, "Exception ");
    Append(head, className);
    Append(head, " in Modul ");
    ReportWriter tail{tailBytes, sizeof tailBytes, 0};
    Append(tail, " bei ");
    AppendHex8(tail, offset);
    Append(tail, ".\r\n");
    Append(tail, message);
    std::size_t messageLength = std::strlen(message);
    if (messageLength != 0 && message[messageLength - 1] != '.')
        Append(tail, ".");
    Append(tail, "\r\n");

    ReportWriter w{buffer, capacity, 0};
    AppendConverted(w, {head.buffer, head.length}, os::ConvertReportToConsole);
    AppendConverted(w, moduleName.substr(0, MAX_PATH), os::ConvertFileNameToConsole);
    AppendConverted(w, {tail.buffer, tail.length}, os::ConvertReportToConsole);
    return w.length;
}

// Drops the CRs of a text in place; gives its new length.
std::size_t WithoutCarriageReturns(char* text, std::size_t length) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '\r')
            text[kept++] = text[i];
    }
    return kept;
}

[[noreturn]] void ReportAbort(const char* className, const char* message, std::uintptr_t raisedAt);
void ReportAnyFailureOf(void (*step)(const void*), const void* context);

[[noreturn]] void ReportAbort(EInOutError* failure) {
    char message[48];
    InOutErrorMessage(failure->number, message, sizeof message);
    std::uintptr_t raisedAt = failure->raisedAt;
    ReleaseInOutError(failure);
    ReportAbort("EInOutError", message, raisedAt);
}

[[noreturn]] void ReportAbort(EOutOfMemory* failure) {
    ReportAbort("EOutOfMemory", OutOfMemoryMessage, failure->raisedAt);
}

[[noreturn]] void ReportAbort(const char* className, const char* message, std::uintptr_t raisedAt) {
    char report[ReportCapacity];
    char path[4096];
    std::string_view moduleName = ProgramModuleName(path, sizeof path);
    std::size_t length =
        ComposeAbortReport(report, sizeof report - 1, className, moduleName, OffsetInImage(raisedAt), message);

    // Whatever standard output still holds goes first; if that fails, the
    // new failure is the one reported.
    if (StandardOutputIsOpen()) {
        WriteOutStandardOutput();
        ReportAnyFailureOf([](const void*) { CheckWriteFailure(); }, nullptr);
    }

    HANDLE standardError = os::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (os::StandardErrorIsJournal()) {
        length = WithoutCarriageReturns(report, length);
        os::WriteFile(standardError, report, static_cast<DWORD>(length), &written, nullptr);
        ExitProgram(1);
    }
    os::WriteFile(standardError, report, static_cast<DWORD>(length), &written, nullptr);
    os::WriteFile(os::GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &written, nullptr);
    ExitProgram(1);
}

// Runs `step` and reports a failure it raises. The report is made after the
// catch has ended, so that no exception is still in flight at exit. Memory
// that ran out in the standard library, where a step did not turn it into a
// refused step of one process, is exhausted memory like the program's own:
// it is reported where the step began.
void ReportAnyFailureOf(void (*step)(const void*), const void* context) {
    EInOutError* inOutError = nullptr;
    EOutOfMemory* outOfMemory = nullptr;
    bool libraryOutOfMemory = false;
    try {
        step(context);
    } catch (EInOutError* failure) {
        inOutError = failure;
    } catch (EOutOfMemory* failure) {
        outOfMemory = failure;
    } catch (const std::bad_alloc&) {
        libraryOutOfMemory = true;
    }
    if (inOutError != nullptr)
        ReportAbort(inOutError);
    if (outOfMemory != nullptr)
        ReportAbort(outOfMemory);
    if (libraryOutOfMemory)
        ReportAbort("EOutOfMemory", OutOfMemoryMessage, reinterpret_cast<std::uintptr_t>(step));
}

// The C++ runtime's end for an exception that no handler takes, or for any
// other call of std::terminate: on Windows its own ends the process with
// status 3, which means "memory was not short" here. It is an abnormal end
// like the others: the abort report, and status 1.
[[noreturn]] void ReportTermination() {
    ReportAbort("ETerminate", TerminationMessage, reinterpret_cast<std::uintptr_t>(&ReportTermination));
}

// A crash that the system let the program catch: the abort report at the
// place of the fault, and status 1, like every other abnormal end.
[[noreturn]] void ReportCrash(DWORD code, std::uintptr_t address) {
    if (code == AccessViolationCode)
        ReportAbort("EAccessViolation", AccessViolationMessage, address);
    char message[48];
    ReportWriter w{message, sizeof message - 1, 0};
    Append(w, "Externe Exception ");
    AppendHex8(w, code);
    message[w.length] = '\0';
    ReportAbort("EExternalException", message, address);
}

}  // namespace

std::string_view ProgramModuleName(char* buffer, std::size_t capacity) {
    std::size_t pathLength = os::ProgramFilePath(buffer, capacity);
    // A colon does not end the directory part here, unlike in an exe name.
    return os::ProgramFileNameOf({buffer, pathLength});
}

void StartConsoleAndFailureHandling() {
    os::StartConsole();
    ResetStandardOutput();
    std::set_terminate(ReportTermination);
    os::ReportCrashesWith(ReportCrash);
}

void RunUnderOutermostHandler(void (*run)(const void*), const void* context) { ReportAnyFailureOf(run, context); }

void ExitProgram(unsigned status) {
    os::StopConsole();
    // Both ends have written out and checked the report already, so this
    // finds the buffer empty; a failure here could no longer be reported.
    WriteOutStandardOutput();
    os::ExitProcess(status);
}
