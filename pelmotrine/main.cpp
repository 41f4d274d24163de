#include "pelmotrine/trim_run.h"

// Arguments are not read: the run is always the same one pass.
int main() { TrimRun(); }
