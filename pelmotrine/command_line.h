// The command line: the run with its options, or a question about the
// program, which is answered without touching any process.
#pragma once

#include <string_view>

#include "pelmotrine/trim_run.h"

enum class Request { Trim, Usage, Version, Misuse };

// What is wrong with a command line, for the one line that names it: the
// argument at fault, the value at fault (or none), and why.
struct CommandLineFault {
    std::string_view argument;
    std::string_view value;
    std::string_view why;
    bool valueShown = false;
};

// What `argv` asks for. One of the help or version spellings, alone, asks
// for that text. Otherwise every argument must be a run option (see the
// usage text), each value after its option or after '='; no argument at
// all is the plain run. The options of a run go to `options`; a misuse
// says what is wrong in `fault`.
Request RequestOf(int argc, const char* const* argv, RunOptions* options, CommandLineFault* fault);

// Writes the usage text or the version line on standard output, or for a
// misuse the line naming the fault and a pointer to --help on standard
// error, and ends the program: 0 for an answer, 2 for a misuse, 1 when the
// answer could not be written.
[[noreturn]] void AnswerRequest(Request request, const CommandLineFault& fault);
