#include "pelmotrine/command_line.h"
#include "pelmotrine/trim_run.h"

int main(int argc, char** argv) {
    RunOptions options;
    CommandLineFault fault;
    Request request = RequestOf(argc, argv, &options, &fault);
    if (request != Request::Trim)
        AnswerRequest(request, fault);
    TrimRun(options);
}
