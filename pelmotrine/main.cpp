#include "pelmotrine/command_line.h"
#include "pelmotrine/trim_run.h"

int main(int argc, char** argv) {
    Request request = RequestOf(argc, argv);
    if (request != Request::Trim)
        AnswerRequest(request);
    TrimRun();
}
