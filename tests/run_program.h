// Runs the whole program against the scripted fake.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/fake_os.h"

// Runs the program against `Fake` and gives its exit status.
unsigned RunPelmotrine();
// The same, with a command line after the program's name.
unsigned RunPelmotrineWith(std::vector<const char*> arguments);

// The bytes of report lines, each ended by CR LF.
std::string Report(std::initializer_list<const char*> lines);
// The banner and the heading, as every report starts.
extern const std::string Header;
