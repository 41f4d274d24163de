#include "pelmotrine/run_document.h"

#include "pelmotrine/report_lines.h"

namespace {

using Lines = std::vector<Text, LineAllocator<Text>>;

// How the sums count a page that several processes map: by working set.
// Reading each process's proportional share (smaps_rollup) would walk its
// page tables again, some 20 to 30 us a process, a tenth of a plain run's
// cost of a small one.

void AddNumber(Text* text, std::uint64_t value) { *text += DecimalText(value); }

// Hundredths as "1.25".
void AddHundredths(Text* text, std::uint64_t hundredths) {
    // 125 gives 1, then 12 % 10 = 2, then 5; 7 gives "0.07", as both decimals are written even
    // when zero.
    AddNumber(text, hundredths / 100);
    *text += '.';
    *text += static_cast<char>('0' + hundredths / 10 % 10);
    *text += static_cast<char>('0' + hundredths % 10);
}

// "Available: 4 KB before, 8 KB after", or "not known".
Text SystemLine(std::string_view label, bool beforeKnown, std::uint64_t before, bool afterKnown, std::uint64_t after,
                bool pressure) {
    Text line(label);
    // Used for both halves of the line, so that before and after can be known independently of
    // each other.
    auto add = [&](bool known, std::uint64_t value, std::string_view when) {
        if (!known) {
            line += "not known";
        } else if (pressure) {
            // A pressure value comes in hundredths of a percent, so 125 prints as "1.25 %"; other
            // values are bytes and print in KB.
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
    // The member is written even when unknown, so a reader of the document finds the same keys
    // after every run. `last` leaves out the separator, as JSON allows no comma before a closing
    // brace.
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
    for (const SystemField& field : SystemFields)
        AddJsonFigure(text, field.member, field.known == nullptr || f.*field.known, field.value(f), field.pressure,
                      &field == std::end(SystemFields) - 1);
    *text += '}';
}

// "at most 131072 KB and 50 ms each 1000 ms", or "no quota".
void AddQuota(Text* text, const os::PageOutScheme& scheme) {
    if (scheme.quotaBytes == 0 && scheme.quotaMs == 0) {
        *text += "no quota";
        return;
    }
    *text += "at most ";
    if (scheme.quotaBytes != 0) {
        AddNumber(text, scheme.quotaBytes >> 10);
        *text += " KB";
    }
    if (scheme.quotaMs != 0) {
        *text += scheme.quotaBytes != 0 ? " and " : "";
        AddNumber(text, scheme.quotaMs);
        *text += " ms";
    }
    *text += " each ";
    AddNumber(text, scheme.resetMs);
    *text += " ms";
}

// "DAMON kdamond 0 (pid 302) context 0 scheme 0, paddr: what lay idle 60 s
// or more (in use in at most 1 of 10 samples), at most ... each 1000 ms"
void AddSchemeWords(Text* text, const os::PageOutScheme& scheme) {
    bool reclaim = scheme.source == os::SchemeSource::DamonReclaim;
    if (reclaim) {
        *text += "DAMON_RECLAIM";
    } else {
        *text += "DAMON kdamond ";
        AddNumber(text, scheme.kdamond);
    }
    *text += " (pid ";
    AddNumber(text, scheme.kdamondPid);
    *text += ')';
    if (!reclaim) {
        *text += " context ";
        AddNumber(text, scheme.context);
        *text += " scheme ";
        AddNumber(text, scheme.scheme);
        *text += ", ";
        *text += ShownText(scheme.operations);
    }
    *text += ": what lay idle ";
    AddNumber(text, scheme.minAgeMs / 1000);
    *text += " s or more";
    if (scheme.accessesKnown) {
        *text += " (in use in at most ";
        AddNumber(text, scheme.mostAccesses);
        *text += " of ";
        AddNumber(text, scheme.samples);
        *text += " samples)";
    }
    *text += ", ";
    AddQuota(text, scheme);
}

std::string_view SwapKindWord(os::SwapKind kind) {
    switch (kind) {
    case os::SwapKind::File: return "file";
    case os::SwapKind::Partition: return "partition";
    case os::SwapKind::Zram: return "zram";
    }
    return {};
}

// "zram /dev/zram0 of 16777216 KB, 1182720 KB in use, holding 1182720 KB in
// 251904 KB of memory"
void AddSwapWords(Text* text, const os::SwapArea& area) {
    *text += SwapKindWord(area.kind);
    *text += ' ';
    *text += ShownText(area.name);
    *text += " of ";
    AddNumber(text, area.sizeBytes >> 10);
    *text += " KB, ";
    AddNumber(text, area.usedBytes >> 10);
    *text += " KB in use";
    if (area.zramKnown) {
        *text += ", holding ";
        AddNumber(text, area.storedBytes >> 10);
        *text += " KB in ";
        AddNumber(text, area.compressedBytes >> 10);
        *text += " KB of memory";
    }
}

void AddReclaimerLines(Lines* lines, const os::Reclaimers& r) {
    Text swap(texts::SwapAreasPrefix);
    for (std::uint32_t i = 0; i < r.swapCount; ++i) {
        swap += i == 0 ? "" : "; ";
        AddSwapWords(&swap, r.swaps[i]);
    }
    swap += r.moreSwaps ? (r.swapCount == 0 ? "more than can be listed" : "; more not listed") : r.swapCount == 0 ? "none" : "";
    lines->push_back(swap);
    if (r.zswapOn) {
        Text zswap(texts::ZswapPrefix);
        zswap += "on";
        if (r.zswapKnown) {
            zswap += ", holding ";
            AddNumber(&zswap, r.zswapStoredBytes >> 10);
            zswap += " KB in ";
            AddNumber(&zswap, r.zswapCompressedBytes >> 10);
            zswap += " KB of memory";
        }
        lines->push_back(zswap);
    }
    Text others(texts::OtherReclaimersPrefix);
    for (std::uint32_t i = 0; i < r.schemeCount; ++i) {
        others += i == 0 ? "" : "; ";
        AddSchemeWords(&others, r.schemes[i]);
    }
    others += r.moreSchemes ? (r.schemeCount == 0 ? "more than can be listed" : "; more not listed")
              : r.schemeCount == 0 ? "nothing else found"
                                   : "";
    lines->push_back(others);
}

// "Stall budget: 100 ms, 37 ms added; 1 process kept the rest of its
// memory; spent at pid 812, 38 processes left as they are"
Text StallBudgetLine(const RunRecord& run, const RunTotals& totals) {
    Text line(texts::StallBudgetPrefix);
    AddNumber(&line, run.stallBudgetMs);
    line += " ms, ";
    AddNumber(&line, run.stallAddedUs / 1000);
    line += " ms added; ";
    AddNumber(&line, run.stallKeptRest);
    line += " kept the rest of their memory; ";
    if (!run.stallSpentAtPid.known) {
        line += "not spent";
        return line;
    }
    line += "spent at pid ";
    AddNumber(&line, run.stallSpentAtPid.value);
    line += ", ";
    AddNumber(&line, totals.count[static_cast<std::size_t>(Outcome::BudgetSpent)]);
    line += " left as they are";
    return line;
}

void AddJsonStall(Text* text, const RunRecord& run) {
    if (run.stallBudgetMs == 0) {
        *text += "null";
        return;
    }
    *text += "{\"budget_ms\": ";
    AddNumber(text, run.stallBudgetMs);
    *text += ", \"added_us\": ";
    AddNumber(text, run.stallAddedUs);
    *text += ", \"kept_the_rest\": ";
    AddNumber(text, run.stallKeptRest);
    *text += ", \"spent_at_pid\": ";
    if (run.stallSpentAtPid.known)
        AddNumber(text, run.stallSpentAtPid.value);
    else
        *text += "null";
    *text += '}';
}

void AddJsonMember(Text* text, std::string_view name, std::uint64_t value, bool known = true) {
    AddJsonFigure(text, name, known, value, false, false);
}

void AddJsonReclaimers(Text* text, bool read, const os::Reclaimers& r) {
    if (!read) {
        *text += "null";
        return;
    }
    *text += "{\"swap\": [";
    for (std::uint32_t i = 0; i < r.swapCount; ++i) {
        const os::SwapArea& area = r.swaps[i];
        *text += i == 0 ? "{\"kind\": \"" : ", {\"kind\": \"";
        *text += SwapKindWord(area.kind);
        *text += "\", \"name\": ";
        AddJsonString(text, area.name);
        *text += ", ";
        AddJsonMember(text, "size_bytes", area.sizeBytes);
        AddJsonMember(text, "used_bytes", area.usedBytes);
        AddJsonMember(text, "stored_bytes", area.storedBytes, area.zramKnown);
        AddJsonFigure(text, "compressed_bytes", area.zramKnown, area.compressedBytes, false, true);
        *text += '}';
    }
    *text += "], \"zswap\": ";
    if (!r.zswapOn) {
        *text += "null";
    } else {
        *text += '{';
        AddJsonMember(text, "stored_bytes", r.zswapStoredBytes, r.zswapKnown);
        AddJsonFigure(text, "compressed_bytes", r.zswapKnown, r.zswapCompressedBytes, false, true);
        *text += '}';
    }
    *text += ", \"page_out_schemes\": [";
    for (std::uint32_t i = 0; i < r.schemeCount; ++i) {
        const os::PageOutScheme& scheme = r.schemes[i];
        bool reclaim = scheme.source == os::SchemeSource::DamonReclaim;
        *text += i == 0 ? "{\"source\": \"" : ", {\"source\": \"";
        *text += reclaim ? "damon-reclaim" : "damon-sysfs";
        *text += "\", ";
        AddJsonMember(text, "kdamond_pid", scheme.kdamondPid);
        AddJsonMember(text, "kdamond", scheme.kdamond, !reclaim);
        AddJsonMember(text, "context", scheme.context, !reclaim);
        AddJsonMember(text, "scheme", scheme.scheme, !reclaim);
        *text += "\"operations\": ";
        if (reclaim)
            *text += "null";
        else
            AddJsonString(text, scheme.operations);
        *text += ", ";
        AddJsonMember(text, "min_age_ms", scheme.minAgeMs);
        AddJsonMember(text, "most_accesses", scheme.mostAccesses, scheme.accessesKnown);
        AddJsonMember(text, "samples", scheme.samples, scheme.accessesKnown);
        AddJsonMember(text, "quota_bytes", scheme.quotaBytes);
        AddJsonMember(text, "quota_ms", scheme.quotaMs);
        AddJsonFigure(text, "reset_interval_ms", true, scheme.resetMs, false, true);
        *text += '}';
    }
    *text += "], \"more_not_listed\": ";
    *text += r.moreSwaps || r.moreSchemes ? "true}" : "false}";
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
    *text += "\", \"memory_priority\": ";
    // What the run did with it, else whether the program leaves it low.
    std::string_view priority = PriorityChangeWord(p.priority);
    if (priority.empty() && p.leftLow)
        priority = "lowered";
    if (priority.empty()) {
        *text += "null";
    } else {
        *text += '"';
        *text += priority;
        *text += '"';
    }
    *text += ", ";
    for (const ProcessField& field : ProcessFields) {
        const Figure& figure = p.*field.figure;
        AddJsonFigure(text, field.member, figure.known, figure.value, false, &field == std::end(ProcessFields) - 1);
    }
    *text += '}';
}

// The format wants these two lines once for each metric name, ahead of its samples, so a metric
// with several samples calls this once and then AddMetric for each. The type is gauge because the
// values describe the last run and may fall as well as rise.
void AddMetricHead(Text* text, std::string_view name, std::string_view help) {
    *text += "# HELP ";
    *text += name;
    *text += ' ';
    *text += help;
    *text += "\n# TYPE ";
    *text += name;
    *text += " gauge\n";
}

// `labels` is either empty or the whole "{...}" group, and goes in unescaped; the callers here
// build it from fixed texts and outcome words.
void AddMetric(Text* text, std::string_view name, std::string_view labels, std::uint64_t value, bool hundredths = false) {
    *text += name;
    *text += labels;
    *text += ' ';
    // A value of 125, that is 1.25 %, has the whole part 125 / 10000 = 0 and the decimals 0, 1, 2,
    // 5 for the units 1000, 100, 10 and 1: "0.0125".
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

// Whether the system keeps a figure at all, by the figures it gave: a line
// of one it has not (Windows' free memory, its pressure) is left out.
bool KeptBy(const RunRecord& run, const SystemField& field) {
    return field.kept == nullptr || (run.systemBeforeRead && run.systemBefore.*field.kept) ||
           (run.systemAfterRead && run.systemAfter.*field.kept);
}

std::uint64_t SecondsSinceLastRun(const RunRecord& run) {
    return run.startedAt > run.receiptTime ? run.startedAt - run.receiptTime : 0;
}

}  // namespace

const SumField SumFields[7] = {
    {texts::BeforePrefix, "before_bytes", "pelmotrine_before_bytes",
     "Memory of the last run's processes before their trims.", {}, false,
     [](const RunRecord&, const RunTotals& t) { return t.beforeBytes; }},
    {texts::AfterPrefix, "after_bytes", "pelmotrine_after_bytes",
     "Memory of the last run's processes after their trims.", {}, false,
     [](const RunRecord&, const RunTotals& t) { return t.afterBytes; }},
    {texts::GivenBackPrefix, "given_back_bytes", "pelmotrine_given_back_bytes",
     "Memory that the last run's trims gave back.", "; given back ", false,
     [](const RunRecord&, const RunTotals& t) { return t.givenBytes; }},
    {{}, "came_back_bytes", "pelmotrine_came_back_bytes",
     "Memory given back by the run before the last that came back by the last one.", ", came back ", true,
     [](const RunRecord&, const RunTotals& t) { return t.cameBackBytes; }},
    {{}, "came_back_of_bytes", {}, {}, " of ", true,
     [](const RunRecord&, const RunTotals& t) { return t.lastGivenBytes; }},
    {{}, "last_run_given_back_bytes", {}, {}, {}, true,
     [](const RunRecord& r, const RunTotals&) { return r.receiptGivenBytes; }},
    {{}, "seconds_since_last_run", {}, {}, {}, true,
     [](const RunRecord& r, const RunTotals&) { return SecondsSinceLastRun(r); }},
};

using Figures = os::MemoryFigures;

const SystemField SystemFields[7] = {
    {texts::AvailablePrefix, "available_bytes", "pelmotrine_available_bytes",
     "Available memory before and after the last run.", "; available ", nullptr,
     [](const Figures& f) -> std::uint64_t { return f.availableBytes; }, false, nullptr},
    {texts::FreePrefix, "free_bytes", "pelmotrine_free_bytes", "Free memory before and after the last run.", {},
     &Figures::freeKnown, [](const Figures& f) -> std::uint64_t { return f.freeBytes; }, false, &Figures::freeKept},
    {texts::SwapInUsePrefix, "swap_used_bytes", "pelmotrine_swap_used_bytes",
     "Swap in use (the page files, on Windows) before and after the last run.", {}, &Figures::swapKnown,
     [](const Figures& f) -> std::uint64_t { return f.swapUsedBytes; }, false, nullptr},
    {texts::CommittedPrefix, "committed_bytes", "pelmotrine_committed_bytes",
     "Memory promised to processes (the commit charge) before and after the last run.", {}, &Figures::commitKnown,
     [](const Figures& f) -> std::uint64_t { return f.committedBytes; }, false, nullptr},
    {texts::CommitLimitPrefix, "commit_limit_bytes", "pelmotrine_commit_limit_bytes",
     "The most memory the system may promise, before and after the last run.", {}, &Figures::commitKnown,
     [](const Figures& f) -> std::uint64_t { return f.commitLimitBytes; }, false, nullptr},
    {texts::MemoryPressurePrefix, "memory_pressure_some_avg10", "memory", {}, {}, &Figures::memoryPressureKnown,
     [](const Figures& f) -> std::uint64_t { return f.memoryPressure; }, true, &Figures::pressureKept},
    {texts::IoPressurePrefix, "io_pressure_some_avg10", "io", {}, {}, &Figures::ioPressureKnown,
     [](const Figures& f) -> std::uint64_t { return f.ioPressure; }, true, &Figures::pressureKept},
};


const ProcessField ProcessFields[11] = {
    {"before_bytes", &ProcessRecord::before},           {"after_bytes", &ProcessRecord::after},
    {"in_use_bytes", &ProcessRecord::inUse},            {"estimate_bytes", &ProcessRecord::estimate},
    {"came_back_bytes", &ProcessRecord::cameBack},      {"last_given_back_bytes", &ProcessRecord::givenLast},
    {"regained_bytes", &ProcessRecord::regained},       {"faults_since", &ProcessRecord::faultsSince},
    {"major_faults_since", &ProcessRecord::majorFaultsSince}, {"seconds_since", &ProcessRecord::secondsSince},
    {"would_go_with_swap_bytes", &ProcessRecord::wouldSwap},
};

// The length of the UTF-8 character at the start of `bytes`, or 0 where
// none starts there: no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t Utf8CharacterLength(std::string_view bytes) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // upset the range tests. Reading byte(0) requires `bytes` not to be empty.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    // Leads from 0x80 to 0xC1 fall to 0: they are continuation bytes, or could start nothing but
    // an overlong form of two bytes.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4                  ? 4
                                                                       : 0;
    // A character cut off by the end of the text is refused here, before the loop reads bytes that
    // are not there.
    if (length == 0 || length > bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    // Four leads narrow the range of their second byte: below 0xA0 after 0xE0 and below 0x90 after
    // 0xF0 are overlong forms, above 0x9F after 0xED are surrogates, and above 0x8F after 0xF4 is
    // past U+10FFFF. These leads have a length of at least 3, so byte(1) exists.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) || (lead == 0xF0 && byte(1) < 0x90) ||
        (lead == 0xF4 && byte(1) > 0x8F))
        return 0;
    return length;
}

Lines TotalsLines(const RunRecord& run, const RunTotals& totals) {
    Lines lines;
    lines.emplace_back(texts::TotalsTitle);
    Text count(texts::ProcessesPrefix);
    AddNumber(&count, totals.processes);
    lines.push_back(count);
    for (std::size_t i = 0; i < OutcomeCount; ++i) {
        auto outcome = static_cast<Outcome>(i);
        // A system without memory priority never lowers: its block says so by
        // leaving those lines out.
        if (!run.priorityKept && (outcome == Outcome::Lowered || outcome == Outcome::WouldLower))
            continue;
        // Only a run with a stall budget leaves a process for it.
        if (run.stallBudgetMs == 0 && outcome == Outcome::BudgetSpent)
            continue;
        Text line(OutcomeLabel(outcome));
        line += ": ";
        AddNumber(&line, totals.count[i]);
        lines.push_back(line);
    }
    for (const SumField& field : SumFields) {
        if (!field.label.empty())
            lines.push_back(MeasurementLine(field.label, field.value(run, totals)));
    }
    if (run.swapEstimated)
        lines.push_back(MeasurementLine(texts::WouldGoWithSwapPrefix, totals.wouldSwapBytes));
    lines.emplace_back(run.givenBackOnce ? texts::CountedOnceGiven : texts::CountedInEach);
    if (run.receiptRead) {
        Text back(texts::CameBackPrefix);
        AddNumber(&back, totals.cameBackBytes >> 10);
        back += " KB of ";
        AddNumber(&back, totals.lastGivenBytes >> 10);
        back += " KB that ";
        AddNumber(&back, totals.sameProcesses);
        back += " processes gave back, of ";
        AddNumber(&back, run.receiptGivenBytes >> 10);
        back += " KB by the last run, ";
        AddNumber(&back, SecondsSinceLastRun(run));
        back += " s ago";
        lines.push_back(back);
    }
    const os::MemoryFigures& b = run.systemBefore;
    const os::MemoryFigures& a = run.systemAfter;
    for (const SystemField& field : SystemFields) {
        if (!KeptBy(run, field))
            continue;
        bool beforeKnown = run.systemBeforeRead && (field.known == nullptr || b.*field.known);
        bool afterKnown = run.systemAfterRead && (field.known == nullptr || a.*field.known);
        lines.push_back(SystemLine(field.label, beforeKnown, field.value(b), afterKnown, field.value(a), field.pressure));
    }
    if (run.reclaimersRead)
        AddReclaimerLines(&lines, run.reclaimers);
    if (run.stallBudgetMs != 0)
        lines.push_back(StallBudgetLine(run, totals));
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
    // The shift moves day 0 to 1 March of year 0, so that a leap day is the last day of its year.
    // An era is 400 years, 146097 days, after which the calendar repeats.
    std::uint64_t z = days + 719468, era = z / 146097, dayOfEra = z - era * 146097;
    // Takes the leap days out before dividing by 365. For second 0, dayOfEra is 135080 and (135080
    // - 92 + 3 - 0) / 365 gives 369.
    std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Counts months from March, as five months from there have 153 days. Second 0 has dayOfYear
    // 306, so monthIndex is 1532 / 153 = 10 and the day is 306 - 306 + 1 = 1.
    std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
    std::uint64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    std::uint64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the year that began the March before, hence the 1: for second
    // 0, 369 + 4 * 400 + 1 = 1970.
    std::uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    Text text;
    // Pads to two digits, so that 5 becomes "05" and the fields keep their width.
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

void WriteDocument(const RunRecord& run, const RunTotals& totals, const RunOptions& options, const DocumentFacts& facts,
                   TextSink sink) {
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
    text += ", \"reclaimers\": ";
    AddJsonReclaimers(&text, run.reclaimersRead, run.reclaimers);
    text += "},\n  \"processes\": [";
    for (std::size_t i = 0; i < run.processes.size(); ++i) {
        text += i == 0 ? "\n" : ",\n";
        AddJsonProcess(&text, run, run.processes[i]);
        HandOnWhenFull(&text, sink);
    }
    text += run.processes.empty() ? "],\n" : "\n  ],\n";
    text += "  \"totals\": {\"processes\": ";
    AddNumber(&text, totals.processes);
    text += ", \"stall_budget\": ";
    AddJsonStall(&text, run);
    text += ", ";
    AddJsonFigure(&text, "would_go_with_swap_bytes", run.swapEstimated, totals.wouldSwapBytes, false, true);
    text += ", \"outcomes\": {";
    for (std::size_t i = 0; i < OutcomeCount; ++i) {
        text += i == 0 ? "\"" : ", \"";
        text += OutcomeWord(static_cast<Outcome>(i));
        text += "\": ";
        AddNumber(&text, totals.count[i]);
    }
    text += "}, ";
    // The run's own sums, how they count, then those against the last run.
    bool countingSaid = false;
    for (const SumField& field : SumFields) {
        if (field.ofLastRun && !countingSaid) {
            text += "\"given_back_counts_each_page_once\": ";
            text += run.givenBackOnce ? "true, " : "false, ";
            countingSaid = true;
        }
        AddJsonFigure(&text, field.member, !field.ofLastRun || run.receiptRead, field.value(run, totals), false,
                      &field == std::end(SumFields) - 1);
    }
    text += "}\n}\n";
    sink.take(sink.context, text);
}

Text DocumentOf(const RunRecord& run, const RunTotals& totals, const RunOptions& options, const DocumentFacts& facts) {
    Text whole;
    WriteDocument(run, totals, options, facts, WholeTextSink(&whole));
    return whole;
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
    for (const SumField& field : SumFields) {
        if (!field.metric.empty() && (!field.ofLastRun || run.receiptRead))
            AddOneMetric(&text, field.metric, field.help, field.value(run, totals));
    }
    const os::MemoryFigures* figures[2] = {&run.systemBefore, &run.systemAfter};
    bool read[2] = {run.systemBeforeRead, run.systemAfterRead};
    constexpr std::string_view When[2] = {"when=\"before\"", "when=\"after\""};
    auto known = [&](const SystemField& field, int i) {
        return read[i] && (field.known == nullptr || figures[i]->*field.known);
    };
    for (const SystemField& field : SystemFields) {
        if (field.pressure)
            continue;
        AddMetricHead(&text, field.metric, field.help);
        for (int i = 0; i < 2; ++i) {
            if (!known(field, i))
                continue;
            Text labels("{");
            labels += When[i];
            labels += '}';
            AddMetric(&text, field.metric, labels, field.value(*figures[i]));
        }
    }
    constexpr std::string_view Pressure = "pelmotrine_pressure_some_avg10_ratio";
    bool pressureKept = false;
    for (const SystemField& field : SystemFields)
        pressureKept = pressureKept || (field.pressure && KeptBy(run, field));
    if (pressureKept)
        AddMetricHead(&text, Pressure, "Share of ten seconds in which some task waited, before and after the last run.");
    for (const SystemField& field : SystemFields) {
        for (int i = 0; field.pressure && i < 2; ++i) {
            if (!known(field, i))
                continue;
            Text labels("{resource=\"");
            labels += field.metric;
            labels += "\",";
            labels += When[i];
            labels += '}';
            AddMetric(&text, Pressure, labels, field.value(*figures[i]), true);
        }
    }
    if (run.swapEstimated)
        AddOneMetric(&text, "pelmotrine_would_go_with_swap_bytes",
                     "Unused anonymous memory that the last run's trims would have taken with swap.",
                     totals.wouldSwapBytes);
    if (run.stallBudgetMs != 0) {
        AddOneMetric(&text, "pelmotrine_stall_budget_microseconds", "The last run's stall budget.",
                     std::uint64_t{run.stallBudgetMs} * 1000);
        AddOneMetric(&text, "pelmotrine_stall_added_microseconds",
                     "The time tasks waited for memory that the last run added, above the host's own rate.",
                     run.stallAddedUs);
        AddOneMetric(&text, "pelmotrine_stall_budget_spent", "Whether the last run spent its stall budget.",
                     run.stallSpentAtPid.known ? 1 : 0);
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
    for (const SumField& field : SumFields) {
        if (!field.summary.empty() && (!field.ofLastRun || run.receiptRead)) {
            line += field.summary;
            AddNumber(&line, field.value(run, totals) >> 10);
            line += " KB";
        }
    }
    for (const SystemField& field : SystemFields) {
        if (field.summary.empty() || !run.systemBeforeRead || !run.systemAfterRead)
            continue;
        line += field.summary;
        AddNumber(&line, field.value(run.systemBefore) >> 10);
        line += " KB before, ";
        AddNumber(&line, field.value(run.systemAfter) >> 10);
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
