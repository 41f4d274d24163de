// The signals by which the bench drives its children: SIGUSR1 to touch the
// memory again, SIGTERM to end. Both sides block them, so that neither is
// lost between two waits.
#pragma once

#include <signal.h>

inline sigset_t ChildSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    return signals;
}
