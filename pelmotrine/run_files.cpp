#include "pelmotrine/run_files.h"

#include "console/console_api.h"
#include "console/failures.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/report_lines.h"
#include "pelmotrine/run_document.h"
#include "platform/record_api.h"

namespace {

constexpr DWORD MostReceiptBytes = 16u << 20;

// Where a notice of the run's own files goes to the journal, it says how
// much it matters: a first run's missing receipt is news (info), a receipt
// that cannot be used or kept a warning; neither is the error that a
// failed run logs. It starts with the program's name, as a refused command
// line does.
constexpr std::string_view Information = "<6>";
constexpr std::string_view Warning = "<4>";

Text NoticeStart(std::string_view level) {
    char path[MAX_PATH + 1];
    Text start(os::StandardErrorIsJournal() ? level : std::string_view());
    start += ProgramModuleName(path, sizeof path);
    start += ": ";
    return start;
}

// "pelmotrine: --state PATH: " of a notice about the receipt.
Text ReceiptNoticeStart(std::string_view path, std::string_view level) {
    Text line = NoticeStart(level);
    line += "--state ";
    line += ShownText(path);
    line += ": ";
    return line;
}

void WriteReceiptNotice(std::string_view path, std::string_view why, std::string_view level = Warning) {
    Text line = ReceiptNoticeStart(path, level);
    line += why;
    line += "; this run compares with no last run";
    line += os::TextLineEnd();
    WriteNotice(line);
}

// A file that machines read fails the run where it cannot be written, as
// the report does; the old one stays as it was.
void StoreOrFail(os::OutputFile* output, const Text& bytes) {
    if (!os::StoreOutputFile(output, bytes.data(), static_cast<DWORD>(bytes.size())))
        RaiseSystemFailure(os::GetLastError());
}

// A file made in pieces goes to its new file as they come; after the first
// piece that cannot be written, the rest are not tried, and `failure` keeps
// that piece's number (0 while every piece went).
struct PieceWriting {
    os::OutputFile* output;
    DWORD failure;
};
TextSink PieceWriter(PieceWriting* writing) {
    return {[](void* context, std::string_view piece) {
                auto* w = static_cast<PieceWriting*>(context);
                if (w->failure == 0 && !os::WriteOutputFile(w->output, piece.data(), static_cast<DWORD>(piece.size())))
                    w->failure = os::GetLastError();
            },
            writing};
}

// The document's first piece that cannot be written abandons the file and
// fails the run, as a store that fails does.
void WriteDocumentOrFail(os::OutputFile* output, const RunRecord& run, const RunTotals& totals,
                         const RunOptions& options) {
    PieceWriting writing{output, 0};
    WriteDocument(run, totals, options, {os::HostName(), os::BootIdentity(), texts::BuildVersion},
                  PieceWriter(&writing));
    if (writing.failure != 0) {
        os::AbandonOutputFile(output);
        RaiseSystemFailure(writing.failure);
    }
    StoreOrFail(output, Text());
}

// A receipt that cannot be written is a notice: the next run compares with
// the one before, or none. The failure is read before anything else runs.
void WriteReceipt(std::string_view path, RunFiles* files, const RunTotals& totals) {
    os::OutputFile& output = files->receiptOutput;
    PieceWriting writing{&output, 0};
    WriteReceiptText(files->run, os::BootIdentity(), totals.givenBytes >> 10, PieceWriter(&writing));
    if (writing.failure == 0 && os::StoreOutputFile(&output, "", 0))
        return;
    DWORD number = writing.failure != 0 ? writing.failure : os::GetLastError();
    os::AbandonOutputFile(&output);
    Text line = ReceiptNoticeStart(path, Warning);
    line += "cannot be written (";
    line += output.failedCall != nullptr ? output.failedCall : "error";
    line += ": error ";
    line += DecimalText(number);
    line += "); the next run finds the receipt before this one, if any";
    line += os::TextLineEnd();
    WriteNotice(line);
}

// Makes ready the file of one output option, if it is given; where it may
// not be written, one line says why and the run touches nothing.
bool OpenOutput(std::string_view option, std::string_view path, bool ownerOnly, os::OutputFile* output) {
    if (path.empty())
        return true;
    Text name(path);
    os::FolderVerdict verdict = os::OpenOutputFile(name.c_str(), ownerOnly, output);
    if (verdict.trust == os::FolderTrust::Trusted)
        return true;
    Text line = NoticeStart(std::string_view());
    line += option;
    line += ' ';
    line += ShownText(path);
    line += ": ";
    // A device or a link in the file's place is what an administrator may
    // name to see the file at once: it is told the way that works.
    bool link = !verdict.inFolder && verdict.trust == os::FolderTrust::Link;
    if (link || (!verdict.inFolder && verdict.trust == os::FolderTrust::NoFile)) {
        line += link ? "is a link" : "is no regular file";
        line += ", which a run never writes through or replaces: name a new file or a regular one, and read that";
    } else {
        line += TrustRefusalText(verdict);
    }
    line += "; nothing was touched";
    line += os::TextLineEnd();
    WriteNotice(line);
    return false;
}

}  // namespace

bool RecordIsAsked(const RunOptions& options) {
    return options.totals || options.summary || !options.statePath.empty() || !options.jsonPath.empty() ||
           !options.metricsPath.empty();
}

bool OpenRunOutputs(const RunOptions& options, RunFiles* files) {
    return OpenOutput("--state", options.dryRun ? std::string_view() : options.statePath, true,
                      &files->receiptOutput) &&
           OpenOutput("--json", options.jsonPath, false, &files->documentOutput) &&
           OpenOutput("--metrics", options.metricsPath, false, &files->metricsOutput);
}

void CloseRunFiles(RunFiles* files) {
    os::AbandonOutputFile(&files->receiptOutput);
    os::AbandonOutputFile(&files->documentOutput);
    os::AbandonOutputFile(&files->metricsOutput);
    if (files->receiptBytes != nullptr)
        ReleaseLineMemory(files->receiptBytes);
    files->receiptBytes = nullptr;
}

namespace {

void ReadReceiptFile(std::string_view path, RunFiles* files) {
    Text name(path);
    files->receiptBytes = static_cast<char*>(AllocateLineMemory(MostReceiptBytes));
    DWORD length = 0;
    os::FolderVerdict verdict = os::LoadTrustedFile(name.c_str(), files->receiptBytes, MostReceiptBytes, &length);
    if (verdict.trust == os::FolderTrust::Missing) {
        WriteReceiptNotice(path, "no receipt there yet", Information);
        return;
    }
    if (verdict.trust != os::FolderTrust::Trusted) {
        WriteReceiptNotice(path, TrustRefusalText(verdict));
        return;
    }
    unsigned line = 0;
    switch (ReadReceipt({files->receiptBytes, length}, &files->lastReceipt, &line)) {
    case ReceiptFault::Usable: break;
    case ReceiptFault::Empty: WriteReceiptNotice(path, "is empty"); return;
    case ReceiptFault::Foreign: WriteReceiptNotice(path, "is no receipt of this program"); return;
    case ReceiptFault::OtherVersion: WriteReceiptNotice(path, "is a receipt of another version"); return;
    case ReceiptFault::Corrupt: {
        Text why(line == 0 ? "names a process twice" : "is damaged at line ");
        if (line != 0)
            why += DecimalText(line);
        WriteReceiptNotice(path, why);
        return;
    }
    }
    std::string_view boot = os::BootIdentity();
    files->run.receiptRead = true;
    files->run.receiptTime = files->lastReceipt.time;
    files->run.receiptGivenBytes = files->lastReceipt.givenKb << 10;
    files->receiptUsable = files->lastReceipt.boot == (boot.empty() ? std::string_view("-") : boot);
}

}  // namespace

// What the walk needs of the last receipt is its entries: its text is let
// go before the walk.
void ReadLastReceipt(std::string_view path, RunFiles* files) {
    ReadReceiptFile(path, files);
    files->lastReceipt.boot = {};
    ReleaseLineMemory(files->receiptBytes);
    files->receiptBytes = nullptr;
}

void WriteRunFiles(const RunOptions& options, RunFiles* files) {
    RunRecord& run = files->run;
    run.endedAt = os::SecondsSinceEpoch();
    RunTotals totals = TotalsOf(run.processes);
    if (files->receiptOutput.file != -1 && run.exitStatus != MemoryNotShortStatus)
        WriteReceipt(options.statePath, files, totals);
    if (!options.jsonPath.empty())
        WriteDocumentOrFail(&files->documentOutput, run, totals, options);
    if (!options.metricsPath.empty())
        StoreOrFail(&files->metricsOutput, MetricsOf(run, totals));
    if (options.summary) {
        char path[MAX_PATH + 1];
        Text line(os::StandardErrorIsJournal() ? Information : std::string_view());
        line += SummaryLineOf(run, totals, options, ProgramModuleName(path, sizeof path));
        line += os::TextLineEnd();
        WriteNotice(line);
    }
}
