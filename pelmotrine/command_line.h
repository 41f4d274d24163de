// The command line. A run takes no options; the only arguments it knows ask
// what the program is, and those are answered without touching any process.
#pragma once

enum class Request { Trim, Usage, Version, Misuse };

// What `argv` asks for: no argument is the run itself; one of the help or
// version spellings asks for that text; anything else, or more than one
// argument, is a misuse.
Request RequestOf(int argc, const char* const* argv);

// Writes the usage text (on standard error for a misuse) or the version
// line and ends the program: 0 for an answer, 2 for a misuse, 1 when the
// answer could not be written.
[[noreturn]] void AnswerRequest(Request request);
