#include "pelmotrine/command_line.h"
#include "pelmotrine/trim_run.h"

int main(int argc, char** argv) {
    // The settings files' text, which the run's patterns point into: on the
    // stack of main, which lasts the whole run, and so in no section of the
    // exe.
    SettingsText settings;
    RunOptions options;
    CommandLineFault fault;
    Request request = RequestOf(argc, argv, &settings, &options, &fault);
    if (request != Request::Trim)
        AnswerRequest(request, fault);
    TrimRun(options);
}
