// Runs the whole program against the scripted fake.
#pragma once

#include <vector>

#include "tests/fake_os.h"

// Runs the program against `Fake` and gives its exit status.
unsigned RunPelmotrine();
// The same, with a command line after the program's name.
unsigned RunPelmotrineWith(std::vector<const char*> arguments);
