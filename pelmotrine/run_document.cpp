#include "pelmotrine/run_document.h"

#include "pelmotrine/report_lines.h"

namespace {

using Lines = std::vector<Text, LineAllocator<Text>>;

// How the sums count a page that several processes map. Reading each
// process's proportional share (smaps_rollup) would walk its page tables
// again, some 20 to 30 us a process, a tenth of a plain run's cost of a
// small one.
constexpr std::string_view CountedOnceGiven =
    "Counted: by working set: a page that several processes map counts in the Before and After of each, and "
    "once in Given back, since a trim takes only pages that no other process maps";
constexpr std::string_view CountedInEach =
    "Counted: by working set: a page that several processes map counts in the Before, After and Given back of each";

void AddNumber(Text* text, std::uint64_t value) { *text += DecimalText(value); }

// Hundredths as "1.25".
void AddHundredths(Text* text, std::uint64_t hundredths) {
    AddNumber(text, hundredths / 100);
    *text += '.';
    *text += static_cast<char>('0' + hundredths / 10 % 10);
    *text += static_cast<char>('0' + hundredths % 10);
}

// "Available: 4 KB before, 8 KB after", or "not known".
Text SystemLine(std::string_view label, bool beforeKnown, std::uint64_t before, bool afterKnown, std::uint64_t after,
                bool pressure) {
    Text line(label);
    auto add = [&](bool known, std::uint64_t value, std::string_view when) {
        if (!known) {
            line += "not known";
        } else if (pressure) {
            AddHundredths(&line, value);
            line += " %";
        } else {
            AddNumber(&line, value >> 10);
            line += " KB";
        }
        line += when;
    };
    add(beforeKnown, before, " before, ");
    add(afterKnown, after, " after");
    if (pressure)
        line += " (some, avg10)";
    return line;
}

// Each figure of the system as a JSON member, or null where not known.
void AddJsonFigure(Text* text, std::string_view name, bool known, std::uint64_t value, bool hundredths, bool last) {
    *text += '"';
    *text += name;
    *text += "\": ";
    if (!known)
        *text += "null";
    else if (hundredths)
        AddHundredths(text, value);
    else
        AddNumber(text, value);
    *text += last ? "" : ", ";
}

void AddJsonSystem(Text* text, bool read, const os::MemoryFigures& f) {
    if (!read) {
        *text += "null";
        return;
    }
    *text += '{';
    AddJsonFigure(text, "available_bytes", true, f.availableBytes, false, false);
    AddJsonFigure(text, "free_bytes", f.freeKnown, f.freeBytes, false, false);
    AddJsonFigure(text, "swap_used_bytes", f.swapKnown, f.swapUsedBytes, false, false);
    AddJsonFigure(text, "memory_pressure_some_avg10", f.memoryPressureKnown, f.memoryPressure, true, false);
    AddJsonFigure(text, "io_pressure_some_avg10", f.ioPressureKnown, f.ioPressure, true, true);
    *text += '}';
}

void AddJsonProcess(Text* text, const RunRecord& run, const ProcessRecord& p) {
    *text += "    {\"name\": ";
    AddJsonString(text, std::string_view(run.names).substr(p.nameOffset, p.nameLength));
    if (p.ownNameLength != 0) {
        *text += ", \"own_name\": ";
        AddJsonString(text, std::string_view(run.names).substr(p.ownNameOffset, p.ownNameLength));
    }
    *text += ", \"pid\": ";
    AddNumber(text, p.pid);
    *text += ", \"outcome\": \"";
    *text += OutcomeWord(p.outcome);
    *text += "\", ";
    AddJsonFigure(text, "before_bytes", p.before.known, p.before.value, false, false);
    AddJsonFigure(text, "after_bytes", p.after.known, p.after.value, false, false);
    AddJsonFigure(text, "in_use_bytes", p.inUse.known, p.inUse.value, false, false);
    AddJsonFigure(text, "estimate_bytes", p.estimate.known, p.estimate.value, false, false);
    AddJsonFigure(text, "came_back_bytes", p.cameBack.known, p.cameBack.value, false, false);
    AddJsonFigure(text, "last_given_back_bytes", p.givenLast.known, p.givenLast.value, false, false);
    AddJsonFigure(text, "faults_since", p.faultsSince.known, p.faultsSince.value, false, false);
    AddJsonFigure(text, "seconds_since", p.secondsSince.known, p.secondsSince.value, false, true);
    *text += '}';
}

void AddMetricHead(Text* text, std::string_view name, std::string_view help) {
    *text += "# HELP ";
    *text += name;
    *text += ' ';
    *text += help;
    *text += "\n# TYPE ";
    *text += name;
    *text += " gauge\n";
}

void AddMetric(Text* text, std::string_view name, std::string_view labels, std::uint64_t value, bool hundredths = false) {
    *text += name;
    *text += labels;
    *text += ' ';
    if (hundredths) {
        // A share of time: hundredths of a percent as a ratio.
        AddNumber(text, value / 10000);
        *text += '.';
        for (std::uint64_t unit = 1000; unit != 0; unit /= 10)
            *text += static_cast<char>('0' + value / unit % 10);
    } else {
        AddNumber(text, value);
    }
    *text += '\n';
}

// A metric of one sample, with its head.
void AddOneMetric(Text* text, std::string_view name, std::string_view help, std::uint64_t value) {
    AddMetricHead(text, name, help);
    AddMetric(text, name, "", value);
}

// The system's figures in bytes, each before and after the run where it is
// known (`known` null: always, where the figures were read).
struct SystemMetric {
    std::string_view name;
    std::string_view help;
    bool os::MemoryFigures::*known;
    std::uint64_t os::MemoryFigures::*value;
};
constexpr SystemMetric SystemMetrics[] = {
    {"pelmotrine_available_bytes", "Available memory before and after the last run.", nullptr,
     &os::MemoryFigures::availableBytes},
    {"pelmotrine_free_bytes", "Free memory before and after the last run.", &os::MemoryFigures::freeKnown,
     &os::MemoryFigures::freeBytes},
    {"pelmotrine_swap_used_bytes", "Swap in use before and after the last run.", &os::MemoryFigures::swapKnown,
     &os::MemoryFigures::swapUsedBytes},
};

}  // namespace

std::size_t Utf8CharacterLength(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4                  ? 4
                                                                       : 0;
    if (length == 0 || length > bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) || (lead == 0xF0 && byte(1) < 0x90) ||
        (lead == 0xF4 && byte(1) > 0x8F))
        return 0;
    return length;
}

Lines TotalsLines(const RunRecord& run, const RunTotals& totals) {
    Lines lines;
    lines.emplace_back("Totals:");
    Text count("Processes: ");
    AddNumber(&count, totals.processes);
    lines.push_back(count);
    for (std::size_t i = 0; i < OutcomeCount; ++i) {
        Text line(OutcomeLabel(static_cast<Outcome>(i)));
        line += ": ";
        AddNumber(&line, totals.count[i]);
        lines.push_back(line);
    }
    lines.push_back(MeasurementLine(texts::BeforePrefix, totals.beforeBytes));
    lines.push_back(MeasurementLine(texts::AfterPrefix, totals.afterBytes));
    lines.push_back(MeasurementLine("Given back: ", totals.givenBytes));
    lines.emplace_back(run.givenBackOnce ? CountedOnceGiven : CountedInEach);
    if (run.receiptRead) {
        Text back("Came back: ");
        AddNumber(&back, totals.cameBackBytes >> 10);
        back += " KB of ";
        AddNumber(&back, totals.lastGivenBytes >> 10);
        back += " KB that ";
        AddNumber(&back, totals.sameProcesses);
        back += " processes gave back, of ";
        AddNumber(&back, run.receiptGivenBytes >> 10);
        back += " KB by the last run, ";
        AddNumber(&back, run.startedAt > run.receiptTime ? run.startedAt - run.receiptTime : 0);
        back += " s ago";
        lines.push_back(back);
    }
    const os::MemoryFigures& b = run.systemBefore;
    const os::MemoryFigures& a = run.systemAfter;
    bool bk = run.systemBeforeRead, ak = run.systemAfterRead;
    lines.push_back(SystemLine("Available: ", bk, b.availableBytes, ak, a.availableBytes, false));
    lines.push_back(SystemLine("Free: ", bk && b.freeKnown, b.freeBytes, ak && a.freeKnown, a.freeBytes, false));
    lines.push_back(SystemLine("Swap in use: ", bk && b.swapKnown, b.swapUsedBytes, ak && a.swapKnown, a.swapUsedBytes, false));
    lines.push_back(SystemLine("Memory pressure: ", bk && b.memoryPressureKnown, b.memoryPressure,
                               ak && a.memoryPressureKnown, a.memoryPressure, true));
    lines.push_back(SystemLine("I/O pressure: ", bk && b.ioPressureKnown, b.ioPressure, ak && a.ioPressureKnown,
                               a.ioPressure, true));
    return lines;
}

void AddJsonString(Text* text, std::string_view bytes) {
    constexpr char Hex[] = "0123456789abcdef";
    *text += '"';
    while (!bytes.empty()) {
        auto c = static_cast<unsigned char>(bytes[0]);
        std::size_t length = Utf8CharacterLength(bytes);
        if (c == '"' || c == '\\') {
            *text += '\\';
            *text += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            *text += "\\u00";
            *text += Hex[c >> 4];
            *text += Hex[c & 15];
        } else if (length == 0) {
            *text += "\\ufffd";
            length = 1;
        } else {
            *text += bytes.substr(0, length);
        }
        bytes.remove_prefix(length == 0 ? 1 : length);
    }
    *text += '"';
}

Text UtcTimeText(std::uint64_t seconds) {
    // Days to a civil date (Howard Hinnant's algorithm, from 1970-01-01).
    std::uint64_t days = seconds / 86400, rest = seconds % 86400;
    std::uint64_t z = days + 719468, era = z / 146097, dayOfEra = z - era * 146097;
    std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
    std::uint64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    std::uint64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    std::uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    Text text;
    auto two = [&](std::uint64_t value, char after) {
        text += static_cast<char>('0' + value / 10 % 10);
        text += static_cast<char>('0' + value % 10);
        if (after != '\0')
            text += after;
    };
    AddNumber(&text, year);
    text += '-';
    two(month, '-');
    two(day, 'T');
    two(rest / 3600, ':');
    two(rest / 60 % 60, ':');
    two(rest % 60, 'Z');
    return text;
}

Text DocumentOf(const RunRecord& run, const RunTotals& totals, const RunOptions& options, const DocumentFacts& facts) {
    Text text("{\n  \"version\": ");
    AddNumber(&text, DocumentVersion);
    text += ",\n  \"run\": {\"started\": \"";
    text += UtcTimeText(run.startedAt);
    text += "\", \"ended\": \"";
    text += UtcTimeText(run.endedAt);
    text += "\", \"host\": ";
    AddJsonString(&text, facts.host);
    text += ", \"boot_id\": ";
    if (facts.boot.empty())
        text += "null";
    else
        AddJsonString(&text, facts.boot);
    text += ", \"program_version\": ";
    AddJsonString(&text, facts.programVersion);
    text += ", \"options\": [";
    Lines words = OptionWordsOf(options);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0)
            text += ", ";
        AddJsonString(&text, words[i]);
    }
    text += "], \"exit_status\": ";
    AddNumber(&text, run.exitStatus);
    text += "},\n  \"system\": {\"before\": ";
    AddJsonSystem(&text, run.systemBeforeRead, run.systemBefore);
    text += ", \"after\": ";
    AddJsonSystem(&text, run.systemAfterRead, run.systemAfter);
    text += "},\n  \"processes\": [";
    for (std::size_t i = 0; i < run.processes.size(); ++i) {
        text += i == 0 ? "\n" : ",\n";
        AddJsonProcess(&text, run, run.processes[i]);
    }
    text += run.processes.empty() ? "],\n" : "\n  ],\n";
    text += "  \"totals\": {\"processes\": ";
    AddNumber(&text, totals.processes);
    text += ", \"outcomes\": {";
    for (std::size_t i = 0; i < OutcomeCount; ++i) {
        text += i == 0 ? "\"" : ", \"";
        text += OutcomeWord(static_cast<Outcome>(i));
        text += "\": ";
        AddNumber(&text, totals.count[i]);
    }
    text += "}, ";
    AddJsonFigure(&text, "before_bytes", true, totals.beforeBytes, false, false);
    AddJsonFigure(&text, "after_bytes", true, totals.afterBytes, false, false);
    AddJsonFigure(&text, "given_back_bytes", true, totals.givenBytes, false, false);
    text += "\"given_back_counts_each_page_once\": ";
    text += run.givenBackOnce ? "true, " : "false, ";
    AddJsonFigure(&text, "came_back_bytes", run.receiptRead, totals.cameBackBytes, false, false);
    AddJsonFigure(&text, "came_back_of_bytes", run.receiptRead, totals.lastGivenBytes, false, false);
    AddJsonFigure(&text, "last_run_given_back_bytes", run.receiptRead, run.receiptGivenBytes, false, false);
    AddJsonFigure(&text, "seconds_since_last_run", run.receiptRead,
                  run.startedAt > run.receiptTime ? run.startedAt - run.receiptTime : 0, false, true);
    text += "}\n}\n";
    return text;
}

Text MetricsOf(const RunRecord& run, const RunTotals& totals) {
    Text text;
    AddMetricHead(&text, "pelmotrine_processes", "Processes of the last run, by what happened to each.");
    for (std::size_t i = 0; i < OutcomeCount; ++i) {
        Text labels("{outcome=\"");
        labels += OutcomeWord(static_cast<Outcome>(i));
        labels += "\"}";
        AddMetric(&text, "pelmotrine_processes", labels, totals.count[i]);
    }
    AddOneMetric(&text, "pelmotrine_before_bytes", "Memory of the last run's processes before their trims.",
                 totals.beforeBytes);
    AddOneMetric(&text, "pelmotrine_after_bytes", "Memory of the last run's processes after their trims.",
                 totals.afterBytes);
    AddOneMetric(&text, "pelmotrine_given_back_bytes", "Memory that the last run's trims gave back.", totals.givenBytes);
    if (run.receiptRead)
        AddOneMetric(&text, "pelmotrine_came_back_bytes",
                     "Memory given back by the run before the last that came back by the last one.",
                     totals.cameBackBytes);
    const os::MemoryFigures* figures[2] = {&run.systemBefore, &run.systemAfter};
    bool read[2] = {run.systemBeforeRead, run.systemAfterRead};
    constexpr std::string_view When[2] = {"{when=\"before\"}", "{when=\"after\"}"};
    for (const SystemMetric& metric : SystemMetrics) {
        AddMetricHead(&text, metric.name, metric.help);
        for (int i = 0; i < 2; ++i) {
            if (read[i] && (metric.known == nullptr || figures[i]->*metric.known))
                AddMetric(&text, metric.name, When[i], figures[i]->*metric.value);
        }
    }
    AddMetricHead(&text, "pelmotrine_pressure_some_avg10_ratio",
                  "Share of ten seconds in which some task waited, before and after the last run.");
    constexpr std::string_view Pressure[2][2] = {
        {"{resource=\"memory\",when=\"before\"}", "{resource=\"memory\",when=\"after\"}"},
        {"{resource=\"io\",when=\"before\"}", "{resource=\"io\",when=\"after\"}"}};
    for (int i = 0; i < 2; ++i) {
        if (read[i] && figures[i]->memoryPressureKnown)
            AddMetric(&text, "pelmotrine_pressure_some_avg10_ratio", Pressure[0][i], figures[i]->memoryPressure, true);
        if (read[i] && figures[i]->ioPressureKnown)
            AddMetric(&text, "pelmotrine_pressure_some_avg10_ratio", Pressure[1][i], figures[i]->ioPressure, true);
    }
    AddOneMetric(&text, "pelmotrine_exit_status", "Exit status of the last run.", run.exitStatus);
    AddOneMetric(&text, "pelmotrine_last_run_timestamp_seconds", "When the last run ended.", run.endedAt);
    // The program writes metrics only after a run that ended well, so this
    // one is such a run; the service's publishing keeps it past one that
    // did not.
    AddOneMetric(&text, "pelmotrine_last_success_timestamp_seconds",
                 "When the last run that ended well (0, or 3: memory not short) ended.", run.endedAt);
    AddOneMetric(&text, "pelmotrine_last_run_duration_seconds", "How long the last run took, its wait included.",
                 run.endedAt > run.startedAt ? run.endedAt - run.startedAt : 0);
    return text;
}

Text SummaryLineOf(const RunRecord& run, const RunTotals& totals, const RunOptions& options,
                   std::string_view programName) {
    Text line(programName);
    line += ": status ";
    AddNumber(&line, run.exitStatus);
    line += "; ";
    AddNumber(&line, totals.processes);
    line += " processes";
    bool first = true;
    for (std::size_t i = 0; i < OutcomeCount; ++i) {
        if (totals.count[i] == 0)
            continue;
        line += first ? ": " : ", ";
        first = false;
        AddNumber(&line, totals.count[i]);
        line += ' ';
        line += OutcomeWord(static_cast<Outcome>(i));
    }
    line += "; given back ";
    AddNumber(&line, totals.givenBytes >> 10);
    line += " KB";
    if (run.receiptRead) {
        line += ", came back ";
        AddNumber(&line, totals.cameBackBytes >> 10);
        line += " KB of ";
        AddNumber(&line, totals.lastGivenBytes >> 10);
        line += " KB";
    }
    if (run.systemBeforeRead && run.systemAfterRead) {
        line += "; available ";
        AddNumber(&line, run.systemBefore.availableBytes >> 10);
        line += " KB before, ";
        AddNumber(&line, run.systemAfter.availableBytes >> 10);
        line += " KB after";
    }
    line += "; options:";
    Lines words = OptionWordsOf(options);
    if (words.empty())
        line += " none";
    for (const Text& word : words) {
        line += ' ';
        line += word;
    }
    return ShownText(line);
}
