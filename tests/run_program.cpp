#include "tests/run_program.h"

#include "pelmotrine/command_line.h"
#include "pelmotrine/report_texts.h"

unsigned RunPelmotrine() { return RunPelmotrineWith({}); }

unsigned RunPelmotrineWith(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), FakeModulePath);
    try {
        static SettingsText settings;
        RunProgram(static_cast<int>(arguments.size()), arguments.data(), &settings);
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

const std::string Header = Report({texts::BannerTitle, texts::BannerSubtitle, "", texts::Heading});
