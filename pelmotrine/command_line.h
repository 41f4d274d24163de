// The command line: the run with its options, or a question about the
// program, which is answered without touching any process.
#pragma once

#include "pelmotrine/trim_run.h"

enum class Request { Trim, Usage, Version, Misuse };

// What `argv` asks for. One of the help or version spellings, alone, asks
// for that text. Otherwise every argument must be a run option, each given
// once: `--idle SECONDS` (or `--idle=SECONDS`, whole seconds from 1 to
// 3600) and `--dry-run`; no argument at all is the plain run. Anything else
// is a misuse. The options of a run go to `options`.
Request RequestOf(int argc, const char* const* argv, RunOptions* options);

// Writes the usage text (on standard error for a misuse) or the version
// line and ends the program: 0 for an answer, 2 for a misuse, 1 when the
// answer could not be written.
[[noreturn]] void AnswerRequest(Request request);
