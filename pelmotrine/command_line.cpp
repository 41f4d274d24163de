#include "pelmotrine/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console/console_api.h"
#include "console/decimal_text.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/report_lines.h"
#include "pelmotrine/report_texts.h"
#include "pelmotrine/run_document.h"
#include "platform/folder_api.h"
#include "platform/process_api.h"

namespace {

// These are answered only as the sole argument; beside others TakeCommandLine refuses them.
constexpr const char* UsageSpellings[] = {"-h", "--help", "-?", "/?"};
constexpr const char* VersionSpellings[] = {"-V", "--version"};
// Kept out of the Options table: FolderToCheck reads it before the run options are looked at, and
// a settings file that holds it is refused like an unknown name.
constexpr std::string_view CheckFolderOption = "--check-folder";

bool IsOneOf(const char* argument, const char* const* spellings, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(argument, spellings[i]) == 0)
            return true;
    }
    return false;
}

// The usage text, line by line, within one screen of 24 lines with the
// manual's pointer; "%s" stands for the program's file name. What a trim
// costs is said here too, since --help is where a newcomer looks before a
// first run. The options' lines come from their rows, between these two
// parts. The manual has the whole text.
constexpr const char* UsageHead[] = {
    "Usage: %s [OPTION]...",
    "Pages out the memory of every process it may open, once, and prints each",
    "one's name, id and working-set size before and after, in KB. Each page",
    "taken comes back by a page fault, from disk for a file: not for busy or",
    "latency-sensitive services, nor for many hosts at one moment.",
    "",
};
constexpr const char* UsageTail[] = {
    "  --check-folder DIR    exit 0 if only an administrator or you may change it",
    "  -h, --help            show this text;  -V, --version  show the version",
    "A value that begins with '-' goes after '=': --exclude=-x.",
    "Exit status: 0 the walk was complete, 1 it broke off, 2 a bad command",
    "line or settings file, 3 memory was not short, 5 DIR is not to be trusted.",
};

// An answer or a refusal, built before it is written. The usage text fits
// whole; a refusal, which shows what it was given, may be longer than any
// buffer (an argument may hold 128 KiB): it goes to standard error a
// buffer at a time, so that it is shown whole, with its line ends.
struct TextBuffer {
    char bytes[4096];
    std::size_t length;
    // False drops what does not fit; true sends the full buffer to standard error and goes on, so
    // it suits only text that is meant for standard error.
    bool writtenOutWhenFull;
};

// A full buffer is written out only when more text arrives, so the last part stays in it for the
// caller to write. A 5000-byte piece put into an empty buffer copies 4096 bytes, writes them out
// on the next turn and leaves 904 behind.
void Append(TextBuffer& text, std::string_view piece) {
    while (!piece.empty()) {
        if (text.length == sizeof text.bytes && text.writtenOutWhenFull) {
            WriteNotice({text.bytes, text.length});
            text.length = 0;
        }
        std::size_t room = sizeof text.bytes - text.length;
        std::size_t count = piece.size() < room ? piece.size() : room;
        // The room is zero here only when the buffer may not be written out; the rest is dropped,
        // and without this return the loop would never end.
        if (count == 0)
            return;
        std::memcpy(text.bytes + text.length, piece.data(), count);
        text.length += count;
        piece.remove_prefix(count);
    }
}

// What a user gave, shown as the report shows names: no control byte
// reaches the terminal. A piece at a time, never cut inside a C1 control
// of two bytes, so that a refusal of any length needs no heap.
void AppendShown(TextBuffer& text, std::string_view piece) {
    while (!piece.empty()) {
        char shown[256];
        std::size_t count = std::min(piece.size(), sizeof shown);
        if (count < piece.size() && piece[count - 1] == '\xC2')
            --count;
        std::memcpy(shown, piece.data(), count);
        Append(text, {shown, os::ShowControlsAsMarks(shown, count)});
        piece.remove_prefix(count);
    }
}

void AppendNumber(TextBuffer& text, unsigned number) {
    char digits[MostDecimalDigits];
    Append(text, DecimalDigits(number, digits));
}

void AppendLine(TextBuffer& text, std::string_view line, std::string_view programName) {
    // This is a plain search, not a printf format: the first "%s" is replaced and any other '%' is
    // ordinary text, in the line as in the program's name.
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

// An option's lines of the usage text, as this system matches names; none
// for an option this system lacks.
void AppendUsageOf(TextBuffer& text, const OptionRow& row) {
    if (row.systemHas != nullptr && !row.systemHas())
        return;
    bool withoutSets = !row.usageWithoutSets.empty() && !os::NamePatternsHaveSets();
    if (!row.usage.empty())
        AppendLine(text, withoutSets ? row.usageWithoutSets : row.usage, {});
    if (!row.usageWrapped.empty())
        AppendLine(text, row.usageWrapped, {});
}

// What the answer is to: the request, and the fault of a misuse.
struct Question {
    Request request;
    // Read only for a misuse.
    const CommandLineFault* fault;
};

// The line that names the fault, then where to read more.
void AppendFault(TextBuffer& text, std::string_view programName, const CommandLineFault& fault) {
    // A bad third line of a settings file `conf` comes out as "NAME: conf:3: --idle: '0' is not a
    // whole number of seconds from 1 to 3600"; on the command line the "conf:3: " part is absent.
    Append(text, programName);
    Append(text, ": ");
    if (!fault.file.empty()) {
        AppendShown(text, fault.file);
        Append(text, ":");
        AppendNumber(text, fault.line);
        Append(text, ": ");
    }
    AppendShown(text, fault.argument);
    Append(text, ": ");
    // A flag of its own, since an empty value has to be shown too: `--only=` is reported with ''.
    if (fault.valueShown) {
        Append(text, "'");
        AppendShown(text, fault.value);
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
    text.writtenOutWhenFull = question.request == Request::Misuse;
    char path[4096];
    std::string_view programName = ProgramModuleName(path, sizeof path);
    if (question.request == Request::Version) {
        Append(text, "Pelmotrine ");
        AppendLine(text, texts::BuildVersion, {});
    } else if (question.request == Request::Misuse) {
        AppendFault(text, programName, *question.fault);
    } else {
        for (const char* line : UsageHead)
            AppendLine(text, line, programName);
        for (const OptionRow& row : OptionRows)
            AppendUsageOf(text, row);
        for (const char* line : UsageTail)
            AppendLine(text, line, programName);
        AppendLine(text, os::ManualPointer(), {});
    }
    if (question.request == Request::Misuse)
        WriteNotice({text.bytes, text.length});
    else
        WriteAnswer({text.bytes, text.length});
}

// A file of the run's own: a name, which the run will hand to the system.
bool IsFileName(std::string_view value) {
    return !value.empty() && value.size() < 4096 && value.find('\0') == std::string_view::npos;
}

// A whole number from `low` to `high` in decimal digits only: no sign, no
// space, no unit, and never a number that wraps on its way in.
bool ReadWholeNumber(std::string_view text, unsigned low, unsigned high, unsigned* number) {
    unsigned value = 0;
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // The limit is checked after each digit, so the value never exceeds `high` before it is
        // multiplied: with 3600, "4294967297" goes 4, 42, 429, 4294 and is refused there. `high`
        // must therefore be small enough that ten times it plus 9 fits an unsigned. Leading zeros
        // are accepted: "007" is 7.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > high)
            return false;
    }
    *number = value;
    // A number below `low` has been stored by now although it is refused; RequestOf clears the
    // options after a failure.
    return value >= low;
}

// Where the options being read come from: the command line, or one line
// of a settings file.
struct Place {
    // Empty for the command line, which is how AppendFault knows to leave out the file and line.
    std::string_view file;
    unsigned line = 0;
};

// The options read so far, which option has been given, and the fault.
struct Reading {
    RunOptions* options;
    bool seen[std::size(OptionRows)];
    CommandLineFault* fault;
    Place place;
};

// Returns false in every case, so that callers can write `return Refuse(...)` or put it after
// `||`. The place is copied as it stands now, so it has to be set before the checks that may
// refuse.
bool Refuse(Reading& reading, std::string_view argument, std::string_view why) {
    *reading.fault = {reading.place.file, reading.place.line, argument, {}, why, false};
    return false;
}

// Like Refuse, but the message quotes the value, even an empty one.
bool RefuseValue(Reading& reading, std::string_view option, std::string_view value, std::string_view why) {
    *reading.fault = {reading.place.file, reading.place.line, option, value, why, true};
    return false;
}

bool AddPattern(Reading& reading, PatternList* list, std::string_view option, std::string_view pattern) {
    if (pattern.empty())
        return RefuseValue(reading, option, pattern, "is no pattern: it matches nothing");
    // Checked before the store, so a full list is not written past its end. The text spells the
    // limit out and has to change together with MostPatterns.
    if (list->count == MostPatterns)
        return Refuse(reading, option, "is given more than 32 times");
    list->patterns[list->count++] = pattern;
    return true;
}

// Takes one run option and its value, where its row says; false with the
// fault where either is bad.
bool TakeOption(const OptionRow& row, std::string_view value, Reading& reading) {
    bool& seen = reading.seen[&row - OptionRows];
    if (!row.repeats && seen)
        return Refuse(reading, row.name, "is given twice");
    seen = true;
    if (row.systemHas != nullptr && !row.systemHas())
        return Refuse(reading, row.name, row.lacking);
    RunOptions& options = *reading.options;
    switch (row.rule) {
    case ValueRule::Flag: options.*row.flag = true; return true;
    case ValueRule::WholeNumber:
        return ReadWholeNumber(value, row.low, row.high, &(options.*row.number)) ||
               RefuseValue(reading, row.name, value, row.refusal);
    case ValueRule::FileName:
        options.*row.path = value;
        return IsFileName(value) || RefuseValue(reading, row.name, value, "is no file name");
    case ValueRule::NamePattern: return AddPattern(reading, &(options.choice.*row.patterns), row.name, value);
    case ValueRule::Settings: break;
    }
    return Refuse(reading, row.name, "is given on the command line only");
}

// Whether an option and the value it was given, if any, go together: a
// value where one is taken, and never a value that begins with '-' unless
// it was written after '=', so that an option is not taken for the value of
// the one before it. The same rule for the command line and a settings
// line.
bool ValueFits(const OptionRow& rule, bool hasValue, bool afterEquals, std::string_view value, Reading& reading) {
    if (rule.rule == ValueRule::Flag)
        return !hasValue || Refuse(reading, rule.name, "takes no value");
    if (!hasValue)
        return Refuse(reading, rule.name, "needs a value");
    return afterEquals || !value.starts_with("-") ||
           RefuseValue(reading, rule.name, value, "is taken for no value: a value that begins with '-' goes after '='");
}

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Whether `text` is UTF-8 as an editor saves it.
bool IsUtf8(std::string_view text) {
    for (std::size_t length = 0; !text.empty(); text.remove_prefix(length)) {
        length = Utf8CharacterLength(text);
        if (length == 0)
            return false;
    }
    return true;
}

// How long the line at the start of `text` is, and how many bytes end it:
// LF, CR LF, or CR alone, whichever an editor saved; 0 for the last line
// without an end.
std::size_t LineLength(std::string_view text, std::size_t* endLength) {
    std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        *endLength = 0;
        return text.size();
    }
    *endLength = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
    return end;
}

// A file saved as UTF-8 names processes as the system names them: each line
// is brought to their code page, in place (see Utf8ToNameCodePage); a
// character that code page lacks is refused with its line, never guessed.
bool BringToNameCodePage(std::string_view path, char* start, std::string_view* text, Reading& reading) {
    std::size_t read = 0, written = 0;
    unsigned number = 0;
    while (read < text->size()) {
        std::size_t endLength = 0;
        std::size_t length = LineLength(text->substr(read), &endLength);
        ++number;
        std::memmove(start + written, start + read, length);
        auto converted = static_cast<DWORD>(length);
        if (!os::Utf8ToNameCodePage(start + written, &converted)) {
            reading.place = {path, number};
            return Refuse(reading, "this line", "holds a character that the system's code page for names lacks");
        }
        std::memmove(start + written + converted, start + read + length, endLength);
        written += converted + endLength;
        read += length + endLength;
    }
    *text = {start, written};
    return true;
}

// One settings file's text, read whole into `settings`. A file that anyone
// but root (an administrator) or this account may change is refused
// unread: its lines would be that someone's orders to a privileged run.
bool ReadSettingsFile(std::string_view path, SettingsText* settings, std::string_view* text, Reading& reading) {
    char name[4096];
    if (!IsFileName(path))
        return RefuseValue(reading, "--settings", path, "is no file name");
    std::memcpy(name, path.data(), path.size());
    name[path.size()] = '\0';
    char* start = settings->bytes + settings->used;
    DWORD room = static_cast<DWORD>(sizeof settings->bytes - settings->used);
    DWORD count = 0;
    os::FolderVerdict verdict = os::LoadTrustedFile(name, start, room, &count);
    if (verdict.trust == os::FolderTrust::TooLarge)
        return RefuseValue(reading, "--settings", path, "is larger than the 65536 bytes of all settings files");
    if (verdict.trust != os::FolderTrust::Trusted) {
        Text why = TrustRefusalText(verdict);
        std::size_t length = std::min(why.size(), sizeof settings->refusal);
        std::memcpy(settings->refusal, why.data(), length);
        return RefuseValue(reading, "--settings", path, {settings->refusal, length});
    }
    settings->used += count;
    std::string_view whole(start, count);
    if (whole.starts_with("\xFF\xFE") || whole.starts_with("\xFE\xFF"))
        return RefuseValue(reading, "--settings", path, "is saved as UTF-16: save it as UTF-8 or ANSI");
    // Notepad's UTF-8 mark is no part of the first option.
    bool marked = whole.starts_with("\xEF\xBB\xBF");
    if (marked)
        whole.remove_prefix(3);
    *text = whole;
    if (marked || (IsUtf8(whole) && !IsAscii(whole)))
        return BringToNameCodePage(path, start + (marked ? 3 : 0), text, reading);
    return true;
}

// What may stand between two options that an editor wrote on one line: a
// blank, a tab, a form feed, a vertical tab, or a no-break space (0xA0 in
// the western code pages, the last byte of its UTF-8 form too).
bool IsSpaceBetweenOptions(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\xA0'; }

// Takes the options of one settings file; `anyOption` says whether it
// held one.
bool TakeSettingsFile(std::string_view path, std::string_view text, Reading& reading, bool* anyOption) {
    *anyOption = false;
    unsigned number = 0;
    while (!text.empty()) {
        std::size_t endLength = 0;
        std::size_t length = LineLength(text, &endLength);
        std::string_view line = text.substr(0, length);
        text.remove_prefix(length + endLength);
        reading.place = {path, ++number};
        if (line.find('\0') != std::string_view::npos)
            return Refuse(reading, "this line", "holds a NUL byte (a file saved as UTF-16?)");
        SettingsLine option = ReadSettingsLine(line);
        if (!option.isOption && option.name.empty())
            continue;
        if (!option.isOption)
            return Refuse(reading, option.name, "is no option: one option a line, as --name or --name=value");
        const OptionRow* rule = OptionRowOf(option.name);
        if (rule == nullptr)
            return Refuse(reading, option.name, "is no option");
        if (rule->rule == ValueRule::Settings)
            return Refuse(reading, option.name, "is given on the command line only");
        if (!ValueFits(*rule, option.hasValue, option.valueAfterEquals, option.value, reading))
            return false;
        for (std::size_t at = option.value.find("--"); at != std::string_view::npos;
             at = option.value.find("--", at + 1)) {
            if (at > 0 && IsSpaceBetweenOptions(option.value[at - 1]))
                return RefuseValue(reading, rule->name, option.value,
                                   "holds a second option: one option a line");
        }
        if (!TakeOption(*rule, option.value, reading))
            return false;
        *anyOption = true;
    }
    return true;
}

// Holds the paths in the order given, which decides whose options count.
struct SettingsFiles {
    std::string_view paths[MostSettingsFiles];
    std::size_t count = 0;
};

// The command line's own options, and the settings files it names.
bool TakeCommandLine(int argc, const char* const* argv, Reading& reading, SettingsFiles* files) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        std::size_t equals = argument.starts_with("--") ? argument.find('=') : std::string_view::npos;
        std::string_view name = argument.substr(0, equals);
        const OptionRow* rule = OptionRowOf(name);
        if (rule == nullptr && (IsOneOf(argv[i], UsageSpellings, std::size(UsageSpellings)) ||
                                IsOneOf(argv[i], VersionSpellings, std::size(VersionSpellings))))
            return Refuse(reading, argument, "takes no other argument");
        if (rule == nullptr && name == CheckFolderOption)
            return Refuse(reading, name, "takes one folder, after it or after '=', and no other argument");
        if (rule == nullptr)
            return Refuse(reading, argument,
                          argument.starts_with("-") ? "is no option"
                                                    : "is no option, and the program takes no other argument");
        // The value after '=', or else the next argument for an option
        // that takes one.
        bool afterEquals = equals != std::string_view::npos;
        bool nextIsValue = !afterEquals && rule->rule != ValueRule::Flag && i + 1 < argc;
        std::string_view value = afterEquals ? argument.substr(equals + 1)
                                 : nextIsValue ? std::string_view(argv[i + 1])
                                               : std::string_view{};
        if (!ValueFits(*rule, afterEquals || nextIsValue, afterEquals, value, reading))
            return false;
        i += nextIsValue ? 1 : 0;
        if (rule->rule != ValueRule::Settings) {
            if (!TakeOption(*rule, value, reading))
                return false;
        } else if (files->count == MostSettingsFiles) {
            return Refuse(reading, rule->name, "is given more than 8 times");
        } else {
            files->paths[files->count++] = value;
        }
    }
    return true;
}

// Reads in two passes: each file is tried out on options of its own, then the chosen one is taken
// again into the real ones. A fault in a file whose options would not be used still refuses the
// run.
bool ReadRunOptions(int argc, const char* const* argv, SettingsText* settings, Reading& reading) {
    SettingsFiles files;
    if (!TakeCommandLine(argc, argv, reading, &files))
        return false;
    // Every file is read and checked on its own; only the last one that
    // holds an option joins the command line's.
    std::string_view texts[MostSettingsFiles];
    // The count itself, which is no valid index, means that no file held an option.
    std::size_t used = files.count;
    for (std::size_t i = 0; i < files.count; ++i) {
        RunOptions alone;
        // Has fresh seen marks, so that a file is not blamed in this pass for what another file or
        // the command line gave; the fault is shared, so a refusal still reaches the caller.
        Reading check{&alone, {}, reading.fault, {}};
        bool anyOption = false;
        // A file that cannot be read is a fault of the `--settings` argument, hence `reading` with
        // the command line's place; a bad line is reported through `check`, with file and line.
        if (!ReadSettingsFile(files.paths[i], settings, &texts[i], reading) ||
            !TakeSettingsFile(files.paths[i], texts[i], check, &anyOption))
            return false;
        // A later file replaces an earlier one whole: with options in the first and second and
        // only comments in the third, the second is used and the first ignored.
        if (anyOption)
            used = i;
    }
    bool anyOption = false;
    // Now the seen marks of the command line apply: a single-use option given there and in this
    // file is refused at the file's line, while patterns from both add up.
    return used == files.count || TakeSettingsFile(files.paths[used], texts[used], reading, &anyOption);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Leaves three results to tell apart: nothing to take (empty name), a line that is no option (its
// text as the name), or an option. "  --idle 60" gives the name "--idle" and the value "60".
SettingsLine ReadSettingsLine(std::string_view line) {
    // The CR of a CR LF line end goes first; it is no blank, and would keep the blanks before it
    // from being trimmed.
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back()))
        line.remove_suffix(1);
    SettingsLine read;
    // '#' opens a comment only at the start of a line: in `--idle 60 # a minute` it belongs to the
    // value, which is then refused as no number.
    if (line.empty() || line.front() == '#')
        return read;
    if (!line.starts_with("--")) {
        read.name = line;
        return read;
    }
    read.isOption = true;
    std::size_t end = 2;
    while (end < line.size() && !IsBlank(line[end]) && line[end] != '=')
        ++end;
    read.name = line.substr(0, end);
    if (end == line.size())
        return read;
    // `--only=` has a value, an empty one, and is left for the option to refuse. A name followed
    // by blanks alone has none, since they were trimmed.
    read.hasValue = true;
    // The first blank or '=' after the name is the separator: `--idle = 60` splits at the blank
    // and has the value "= 60", which is no number.
    read.valueAfterEquals = line[end] == '=';
    std::size_t start = end + 1;
    // Blanks are skipped only where a blank separates; after '=' they are kept, so `--only= x` has
    // the value " x".
    while (!read.valueAfterEquals && start < line.size() && IsBlank(line[start]))
        ++start;
    read.value = line.substr(start);
    return read;
}

// The order of the checks matters: usage and version use no name from the command line and are
// answered even where it arrived changed, while a folder, pattern or path is looked at only after
// that check.
Request RequestOf(int argc, const char* const* argv, SettingsText* settings, RunOptions* options,
                  CommandLineFault* fault) {
    *options = RunOptions{};
    *fault = CommandLineFault{};
    // Starts the shared buffer afresh, so views from an earlier call are no longer valid.
    settings->used = 0;
    if (argc == 2 && IsOneOf(argv[1], UsageSpellings, std::size(UsageSpellings)))
        return Request::Usage;
    if (argc == 2 && IsOneOf(argv[1], VersionSpellings, std::size(VersionSpellings)))
        return Request::Version;
    // Names, patterns and paths that the system changed on the way in are
    // not those the administrator gave: a pattern could choose more.
    if (!os::CommandLineIsExact()) {
        fault->argument = "the command line";
        fault->why = "holds characters that the ANSI code page lacks, which reach the program changed";
        return Request::Misuse;
    }
    if (FolderToCheck(argc, argv) != nullptr)
        return Request::CheckFolder;
    Reading reading{options, {}, fault, {}};
    if (!ReadRunOptions(argc, argv, settings, reading)) {
        *options = RunOptions{};
        // The options are emptied so that a half-read set cannot be used; the fault stays for the
        // message.
        return Request::Misuse;
    }
    return Request::Trim;
}

// Does not return. The question may point at locals and parameters because the process ends while
// they still exist.
void AnswerRequest(Request request, const CommandLineFault& fault) {
    StartConsoleAndFailureHandling();
    Question question{request, &fault};
    RunUnderOutermostHandler(WriteAnswerTo, &question);
    ExitProgram(request == Request::Misuse ? 2 : 0);
}

const char* FolderToCheck(int argc, const char* const* argv) {
    // A separate value that begins with '-' is not taken; the arguments then fall through to
    // TakeCommandLine, which explains the option's use. After '=' such a name is accepted.
    if (argc == 3 && argv[1] == CheckFolderOption && argv[2][0] != '-' && argv[2][0] != '\0')
        return argv[2];
    std::string_view argument = argc == 2 ? argv[1] : "";
    // Asks for at least one character after the '=', so `--check-folder=` names no folder. The
    // pointer returned leads into argv and keeps its closing NUL.
    if (argument.starts_with(CheckFolderOption) && argument.size() > CheckFolderOption.size() + 1 &&
        argument[CheckFolderOption.size()] == '=')
        return argv[1] + CheckFolderOption.size() + 1;
    return nullptr;
}

namespace {

struct FolderQuestion {
    std::string_view folder;
    const os::FolderVerdict* verdict;
};

void WriteFolderRefusal(const void* context) {
    const FolderQuestion& question = *static_cast<const FolderQuestion*>(context);
    const os::FolderVerdict& verdict = *question.verdict;
    if (verdict.trust == os::FolderTrust::Trusted)
        return;
    TextBuffer text{};
    text.writtenOutWhenFull = true;
    char path[4096];
    Append(text, ProgramModuleName(path, sizeof path));
    Append(text, ": ");
    AppendShown(text, question.folder);
    Append(text, ": ");
    Append(text, TrustRefusalText(verdict));
    Append(text, os::TextLineEnd());
    WriteNotice({text.bytes, text.length});
}

}  // namespace

void AnswerFolderCheck(const char* folder) {
    StartConsoleAndFailureHandling();
    os::FolderVerdict verdict = os::TrustOfFolder(folder);
    FolderQuestion question{folder, &verdict};
    RunUnderOutermostHandler(WriteFolderRefusal, &question);
    // Every verdict but Trusted gives 5, a missing folder or one that cannot be examined included,
    // so a script cannot take doubt for consent.
    ExitProgram(verdict.trust == os::FolderTrust::Trusted ? 0 : 5);
}

// The caller supplies the settings buffer and has to keep it until TrimRun is done, because the
// options may point into it.
void RunProgram(int argc, const char* const* argv, SettingsText* settings) {
    RunOptions options;
    CommandLineFault fault;
    Request request = RequestOf(argc, argv, settings, &options, &fault);
    // The folder is not null here: RequestOf chose CheckFolder by the same test on the same
    // arguments. This call and AnswerRequest end the process, so neither goes on to the trim.
    if (request == Request::CheckFolder)
        AnswerFolderCheck(FolderToCheck(argc, argv));
    if (request != Request::Trim)
        AnswerRequest(request, fault);
    TrimRun(options);
}
