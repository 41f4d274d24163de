#include "pelmotrine/command_line.h"

#include <cstring>
#include <string_view>

#include "console/console_api.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/report_texts.h"
#include "platform/process_api.h"

namespace {

constexpr const char* UsageSpellings[] = {"-h", "--help", "-?", "/?"};
constexpr const char* VersionSpellings[] = {"-V", "--version"};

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
    "Usage: %s [OPTION]...",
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
    "  --if-available-below PERCENT",
    "                       touch nothing, and exit with 3, unless available",
    "                       memory is below PERCENT (1 to 100) of physical",
    "  --only NAME          take only processes whose name matches NAME, a",
    "                       shell wildcard (*, ?, [...]); more than one may",
    "                       be given",
    "  --exclude NAME       leave processes whose name matches NAME; an",
    "                       exclude always wins over an --only",
    "  --only-unit UNIT     (Linux) take only processes in a systemd unit or",
    "                       slice matching UNIT, such as postgresql.service",
    "  --exclude-unit UNIT  (Linux) leave the processes of such units",
    "  -h, --help, -?, /?   show this text and exit",
    "  -V, --version        show the version and exit",
    "",
    "Exit status: 0 the walk was complete, 1 it broke off (standard error says",
    "why), 2 a bad command line, 3 memory was not short (--if-available-below).",
};

struct TextBuffer {
    char bytes[4096];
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

// What the answer is to: the request, and the fault of a misuse.
struct Question {
    Request request;
    const CommandLineFault* fault;
};

// The line that names the fault, then where to read more.
void AppendFault(TextBuffer& text, std::string_view programName, const CommandLineFault& fault) {
    Append(text, programName);
    Append(text, ": ");
    Append(text, fault.argument);
    Append(text, ": ");
    if (fault.valueShown) {
        Append(text, "'");
        Append(text, fault.value);
        Append(text, "' ");
    }
    Append(text, fault.why);
    Append(text, os::TextLineEnd());
    Append(text, "Try '");
    Append(text, programName);
    Append(text, " --help' for more information.");
    Append(text, os::TextLineEnd());
}

void WriteAnswerTo(const void* context) {
    const Question& question = *static_cast<const Question*>(context);
    TextBuffer text{};
    char path[4096];
    std::string_view programName = ProgramModuleName(path, sizeof path);
    if (question.request == Request::Version) {
        AppendLine(text, texts::BannerTitle, {});
    } else if (question.request == Request::Misuse) {
        AppendFault(text, programName, *question.fault);
    } else {
        for (const char* line : UsageLines)
            AppendLine(text, line, programName);
        AppendLine(text, os::ManualPointer(), {});
    }
    if (question.request == Request::Misuse)
        WriteNotice({text.bytes, text.length});
    else
        WriteAnswer({text.bytes, text.length});
}

enum class OptionKind { DryRun, Idle, AvailableBelow, Only, Exclude, OnlyUnit, ExcludeUnit };

struct OptionRule {
    std::string_view name;
    OptionKind kind;
};

constexpr OptionRule Options[] = {
    {"--dry-run", OptionKind::DryRun},        {"--idle", OptionKind::Idle},
    {"--if-available-below", OptionKind::AvailableBelow},
    {"--only", OptionKind::Only},             {"--exclude", OptionKind::Exclude},
    {"--only-unit", OptionKind::OnlyUnit},    {"--exclude-unit", OptionKind::ExcludeUnit},
};

// A whole number from `low` to `high` in decimal digits only: no sign, no
// space, no unit, and never a number that wraps on its way in.
bool ReadWholeNumber(std::string_view text, unsigned low, unsigned high, unsigned* number) {
    unsigned value = 0;
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > high)
            return false;
    }
    *number = value;
    return value >= low;
}

bool Refuse(CommandLineFault* fault, std::string_view argument, std::string_view why) {
    *fault = {argument, {}, why, false};
    return false;
}

bool RefuseValue(CommandLineFault* fault, std::string_view option, std::string_view value, std::string_view why) {
    *fault = {option, value, why, true};
    return false;
}

bool AddPattern(PatternList* list, std::string_view option, std::string_view pattern, CommandLineFault* fault) {
    if (pattern.empty())
        return RefuseValue(fault, option, pattern, "is no pattern: it matches nothing");
    if (list->count == MostPatterns)
        return Refuse(fault, option, "is given more than 32 times");
    list->patterns[list->count++] = pattern;
    return true;
}

// Takes one option and its value; false with the fault where either is bad.
bool TakeOption(const OptionRule& rule, std::string_view value, bool* seen, RunOptions* options,
                CommandLineFault* fault) {
    bool once = rule.kind == OptionKind::DryRun || rule.kind == OptionKind::Idle ||
                rule.kind == OptionKind::AvailableBelow;
    if (once && *seen)
        return Refuse(fault, rule.name, "is given twice");
    *seen = true;
    ProcessChoice& choice = options->choice;
    switch (rule.kind) {
    case OptionKind::DryRun: options->dryRun = true; return true;
    case OptionKind::Idle:
        return ReadWholeNumber(value, 1, 3600, &options->idleSeconds) ||
               RefuseValue(fault, rule.name, value, "is not a whole number of seconds from 1 to 3600");
    case OptionKind::AvailableBelow:
        return ReadWholeNumber(value, 1, 100, &options->availableBelowPercent) ||
               RefuseValue(fault, rule.name, value, "is not a whole percentage from 1 to 100");
    case OptionKind::Only: return AddPattern(&choice.only, rule.name, value, fault);
    case OptionKind::Exclude: return AddPattern(&choice.exclude, rule.name, value, fault);
    default: break;
    }
    if (!os::SystemHasUnits())
        return Refuse(fault, rule.name, "chooses by systemd unit, which only Linux has");
    return AddPattern(rule.kind == OptionKind::OnlyUnit ? &choice.onlyUnit : &choice.excludeUnit, rule.name, value,
                      fault);
}

const OptionRule* RuleOf(std::string_view name) {
    for (const OptionRule& rule : Options) {
        if (rule.name == name)
            return &rule;
    }
    return nullptr;
}

bool ReadRunOptions(int argc, const char* const* argv, RunOptions* options, CommandLineFault* fault) {
    bool seen[std::size(Options)] = {};
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::size_t equals = argument.starts_with("--") ? argument.find('=') : std::string_view::npos;
        std::string_view name = argument.substr(0, equals);
        const OptionRule* rule = RuleOf(name);
        if (rule == nullptr && (IsOneOf(argv[i], UsageSpellings, std::size(UsageSpellings)) ||
                                IsOneOf(argv[i], VersionSpellings, std::size(VersionSpellings))))
            return Refuse(fault, argument, "takes no other argument");
        if (rule == nullptr)
            return Refuse(fault, argument, argument.starts_with("-") ? "is no option" : "is no option, and "
                                                                                      "the program takes no other "
                                                                                      "argument");
        std::string_view value;
        if (rule->kind == OptionKind::DryRun) {
            if (equals != std::string_view::npos)
                return Refuse(fault, rule->name, "takes no value");
        } else if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return Refuse(fault, rule->name, "needs a value");
        }
        if (!TakeOption(*rule, value, &seen[rule - Options], options, fault))
            return false;
    }
    return true;
}

}  // namespace

Request RequestOf(int argc, const char* const* argv, RunOptions* options, CommandLineFault* fault) {
    *options = RunOptions{};
    *fault = CommandLineFault{};
    if (argc == 2 && IsOneOf(argv[1], UsageSpellings, std::size(UsageSpellings)))
        return Request::Usage;
    if (argc == 2 && IsOneOf(argv[1], VersionSpellings, std::size(VersionSpellings)))
        return Request::Version;
    if (!ReadRunOptions(argc, argv, options, fault)) {
        *options = RunOptions{};
        return Request::Misuse;
    }
    return Request::Trim;
}

void AnswerRequest(Request request, const CommandLineFault& fault) {
    StartConsoleAndFailureHandling();
    Question question{request, &fault};
    RunUnderOutermostHandler(WriteAnswerTo, &question);
    ExitProgram(request == Request::Misuse ? 2 : 0);
}
