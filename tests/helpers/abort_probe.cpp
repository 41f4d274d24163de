// Ends as an unforeseen failure of the program would, under the program's
// own failure handling: "throw" raises an exception of no kind the program
// knows inside the outermost handler, "crash" writes through a null
// pointer; anything else calls std::terminate.
#include <cstring>
#include <exception>

#include "console/program_end.h"

int main(int argc, char** argv) {
    StartConsoleAndFailureHandling();
    if (argc > 1 && std::strcmp(argv[1], "throw") == 0)
        RunUnderOutermostHandler([](const void*) { throw 42; }, nullptr);
    if (argc > 1 && std::strcmp(argv[1], "crash") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    std::terminate();
}
