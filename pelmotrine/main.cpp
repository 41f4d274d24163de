#include "pelmotrine/command_line.h"
#include "pelmotrine/trim_run.h"

int main(int argc, char** argv) {
    RunOptions options;
    Request request = RequestOf(argc, argv, &options);
    if (request != Request::Trim)
        AnswerRequest(request);
    TrimRun(options);
}
