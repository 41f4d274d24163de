#include "pelmotrine/command_line.h"

#include <cstring>
#include <string_view>

#include "console/console_api.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/version.h"

namespace {

constexpr const char* UsageSpellings[] = {"-h", "--help", "-?", "/?"};
constexpr const char* VersionSpellings[] = {"-V", "--version"};
constexpr unsigned LongestIdleSeconds = 3600;

bool IsOneOf(const char* argument, const char* const* spellings, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(argument, spellings[i]) == 0)
            return true;
    }
    return false;
}

// The usage text, line by line; "%s" stands for the program's file name.
// What a trim costs is said here too, since --help is where a newcomer
// looks before a first run.
constexpr const char* UsageLines[] = {
    "Usage: %s [--idle SECONDS] [--dry-run]",
    "       %s --help | --version",
    "",
    "Pages out the memory of every process it may open, once: for each one it",
    "prints the name and id and the working-set size before and after, in KB.",
    "",
    "A trim has a cost. Each page taken out comes back by a page fault when its",
    "process next touches it, and on Linux a file page is read back from disk:",
    "touching 64 MiB of a mapped file again took 26 ms after a trim, 0.15 ms",
    "before it. Do not run it on latency-sensitive services, databases with",
    "their own caches, hosts with slow or network disks or under I/O pressure,",
    "or at the same moment on many hosts.",
    "",
    "  --idle SECONDS       mark every process, wait SECONDS (1 to 3600), then",
    "                       trim only what lay unused: a process that ran in",
    "                       the wait keeps every range it touched (Linux) or",
    "                       all its memory (Windows)",
    "  --dry-run            do all but the trim; each block says what a run",
    "                       would do",
    "  -h, --help, -?, /?   show this text and exit",
    "  -V, --version        show the version and exit",
    "",
    "Exit status: 0 the walk was complete, 1 it broke off (standard error says",
    "why), 2 a bad command line.",
};

struct TextBuffer {
    char bytes[2048];
    std::size_t length;
};

void Append(TextBuffer& text, std::string_view piece) {
    std::size_t room = sizeof text.bytes - text.length;
    std::size_t count = piece.size() < room ? piece.size() : room;
    std::memcpy(text.bytes + text.length, piece.data(), count);
    text.length += count;
}

void AppendLine(TextBuffer& text, std::string_view line, std::string_view programName) {
    std::size_t slot = line.find("%s");
    if (slot == std::string_view::npos) {
        Append(text, line);
    } else {
        Append(text, line.substr(0, slot));
        Append(text, programName);
        Append(text, line.substr(slot + 2));
    }
    Append(text, os::TextLineEnd());
}

Request Answered;

void WriteAnswer() {
    TextBuffer text{};
    if (Answered == Request::Version) {
        AppendLine(text, PelmotrineBannerTitle, {});
    } else {
        char path[4096];
        std::string_view programName = ProgramModuleName(path, sizeof path);
        for (const char* line : UsageLines)
            AppendLine(text, line, programName);
        AppendLine(text, os::ManualPointer(), {});
    }
    WritePlainText({text.bytes, text.length}, Answered == Request::Misuse);
}

// Whole seconds in decimal digits only: no sign, no space, no unit, and
// never a number that wraps on its way in.
bool ReadIdleSeconds(const char* text, unsigned* seconds) {
    unsigned value = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*text - '0');
        if (value > LongestIdleSeconds)
            return false;
    }
    *seconds = value;
    return value >= 1;
}

constexpr std::string_view IdleOption = "--idle";

// Reads the run options; false at the first argument that is none, or one
// given twice.
bool ReadRunOptions(int argc, const char* const* argv, RunOptions* options) {
    bool idleSeen = false, dryRunSeen = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--dry-run" && !dryRunSeen) {
            dryRunSeen = options->dryRun = true;
            continue;
        }
        if (!argument.starts_with(IdleOption) || idleSeen)
            return false;
        const char* value = nullptr;
        if (argument == IdleOption && i + 1 < argc)
            value = argv[++i];
        else if (argument.size() > IdleOption.size() && argument[IdleOption.size()] == '=')
            value = argv[i] + IdleOption.size() + 1;
        if (value == nullptr || !ReadIdleSeconds(value, &options->idleSeconds))
            return false;
        idleSeen = true;
    }
    return true;
}

}  // namespace

Request RequestOf(int argc, const char* const* argv, RunOptions* options) {
    *options = RunOptions{};
    if (argc == 2 && IsOneOf(argv[1], UsageSpellings, std::size(UsageSpellings)))
        return Request::Usage;
    if (argc == 2 && IsOneOf(argv[1], VersionSpellings, std::size(VersionSpellings)))
        return Request::Version;
    if (!ReadRunOptions(argc, argv, options)) {
        *options = RunOptions{};
        return Request::Misuse;
    }
    return Request::Trim;
}

void AnswerRequest(Request request) {
    StartConsoleAndFailureHandling();
    Answered = request;
    RunUnderOutermostHandler(WriteAnswer);
    ExitProgram(request == Request::Misuse ? 2 : 0);
}
