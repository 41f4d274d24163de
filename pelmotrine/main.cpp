#include "pelmotrine/command_line.h"

int main(int argc, char** argv) {
    // The settings files' text, which the run's patterns point into: on the
    // stack of main, which lasts the whole run, and so in no section of the
    // exe.
    SettingsText settings;
    RunProgram(argc, argv, &settings);
}
