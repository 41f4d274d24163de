// The command line: the run with its options, or a question about the
// program, which is answered without touching any process.
#pragma once

#include <cstddef>
#include <string_view>

#include "pelmotrine/trim_run.h"

enum class Request { Trim, Usage, Version, CheckFolder, Misuse };

// The text of the settings files a command line names. The run's patterns
// point into it, so it lives as long as the run.
constexpr std::size_t MostSettingsBytes = 65536;
constexpr std::size_t MostSettingsFiles = 8;
struct SettingsText {
    char bytes[MostSettingsBytes];
    std::size_t used = 0;
    // Why a file was refused, where that names its owner or its mode.
    char refusal[256];
};

// What is wrong with a command line, for the one line that names it: where
// (a settings file and its line, or nowhere for the command line itself),
// the argument at fault, the value at fault (or none), and why.
struct CommandLineFault {
    std::string_view file;
    unsigned line = 0;
    std::string_view argument;
    std::string_view value;
    std::string_view why;
    bool valueShown = false;
};

// What `argv` asks for. One of the help or version spellings, alone, asks
// for that text. Otherwise every argument must be a run option (see the
// usage text), each value after its option or after '='; a value that
// begins with '-' only after '=', so that an option is never taken for the
// value of the one before it. No argument at all is the plain run.
//
// `--settings FILE` reads options from FILE, one a line (see
// ReadSettingsLine); given more than once, every file is read and checked,
// and the last one that holds any option is the one used, so that a file
// of comments only leaves the one before it in force. The options of a
// run go to `options`, its files' text to `settings`; a misuse says what
// is wrong in `fault`.
Request RequestOf(int argc, const char* const* argv, SettingsText* settings, RunOptions* options,
                  CommandLineFault* fault);

// One line of a settings file, read as the administrator wrote it: no
// quoting, no escapes, no expansion. Blanks around it and a CR before the
// line end are dropped; an empty line and one whose first byte is '#' are
// nothing. Any other line is one option, `--name`, `--name=value` or
// `--name value`, the value taken exactly as it stands.
struct SettingsLine {
    bool isOption = false;
    std::string_view name;
    std::string_view value;
    bool hasValue = false;
    bool valueAfterEquals = false;
};
SettingsLine ReadSettingsLine(std::string_view line);

// The folder of `--check-folder DIR` (or `--check-folder=DIR`), given alone,
// where RequestOf answers CheckFolder, NUL-ended; null otherwise.
const char* FolderToCheck(int argc, const char* const* argv);

// Answers --check-folder: nothing where the folder may be trusted with the
// files of a privileged run (see TrustOfFolder), and ends with 0; else a
// line on standard error that says why not, and 5.
[[noreturn]] void AnswerFolderCheck(const char* folder);

// Writes the usage text or the version line on standard output, or for a
// misuse the line naming the fault and a pointer to --help on standard
// error, and ends the program: 0 for an answer, 2 for a misuse, 1 when the
// answer could not be written.
[[noreturn]] void AnswerRequest(Request request, const CommandLineFault& fault);

// The whole program: the command line's request, answered or run.
[[noreturn]] void RunProgram(int argc, const char* const* argv, SettingsText* settings);
