#include "tests/run_program.h"

#include "pelmotrine/command_line.h"
#include "pelmotrine/trim_run.h"

unsigned RunPelmotrine() { return RunPelmotrineWith({}); }

unsigned RunPelmotrineWith(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), FakeModulePath);
    try {
        static SettingsText settings;
        RunOptions options;
        CommandLineFault fault;
        Request request =
            RequestOf(static_cast<int>(arguments.size()), arguments.data(), &settings, &options, &fault);
        if (request != Request::Trim)
            AnswerRequest(request, fault);
        TrimRun(options);
    } catch (const FakeProcessExit& exit) {
        return exit.status;
    }
}

std::string Report(std::initializer_list<const char*> lines) {
    std::string bytes;
    for (const char* line : lines)
        bytes += std::string(line) + "\r\n";
    return bytes;
}

const std::string Header = Report({"Pelmotrine 0.1b", "(Brindlewick)", "", "ProcessList:"});
