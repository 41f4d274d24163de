// What the command line asks of a run, and the one table of the options
// that ask it: the command line, the settings files, the usage text, the
// document's options and the summary all read that table, so that an
// option is one row and the run's action on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/failures.h"
#include "pelmotrine/process_choice.h"
#include "platform/process_api.h"

// The plain run is all zeros.
struct RunOptions {
    // Mark every process, wait this long, and trim only what lay idle.
    unsigned idleSeconds = 0;
    // Everything but the trim: each block says what the run would do.
    bool dryRun = false;
    // Instead of emptying a working set, set the process's memory priority
    // very low, and back to normal once a later run finds it busy.
    bool lowerPriority = false;
    // Stop paging out once the memory stall the run added passes this many
    // milliseconds; 0 for no budget.
    unsigned stallBudgetMs = 0;
    // Under --idle without swap: also test anonymous memory, and say what
    // of it only swap would let a trim take.
    bool swapEstimate = false;
    // Run only where available memory is below this share of physical
    // memory, in percent; 0 for always.
    unsigned availableBelowPercent = 0;
    // Which processes the run takes; all of them when it is empty.
    ProcessChoice choice;
    // A totals block after the last one.
    bool totals = false;
    // One line on standard error with the totals and the options.
    bool summary = false;
    // The files of the receipt, the document and the metrics; empty for
    // none. Each points into the command line or the settings text.
    std::string_view statePath;
    std::string_view jsonPath;
    std::string_view metricsPath;
};

// How an option takes its value, and so where in RunOptions it lands.
enum class ValueRule : std::uint8_t {
    Flag,         // no value: `flag` is set
    WholeNumber,  // decimal digits from `low` to `high` into `number`
    FileName,     // a name the run hands to the system, into `path`
    NamePattern,  // one more pattern of `patterns`
    Settings,     // a settings file, read by the command line itself
};

struct OptionRow {
    std::string_view name;
    ValueRule rule;
    // Whether it may be given more than once (patterns: each adds one).
    bool repeats = false;
    bool RunOptions::*flag = nullptr;
    unsigned RunOptions::*number = nullptr;
    unsigned low = 0, high = 0;
    // Why a whole number out of its range is refused, after "'VALUE' ".
    std::string_view refusal;
    std::string_view RunOptions::*path = nullptr;
    PatternList ProcessChoice::*patterns = nullptr;
    // Where the option needs something that not every system has: whether
    // this one has it, and why the option is refused where it has not. Its
    // usage lines are shown only where it has it.
    bool (*systemHas)() = nullptr;
    std::string_view lacking;
    // Its line of the usage text, and a second one where it wraps; none
    // where it shares the line of the row before. `usageWithoutSets`
    // stands in where the system's name patterns have no sets.
    std::string_view usage, usageWrapped, usageWithoutSets;
};

// The rows of each rule, so that the table reads as one.
constexpr OptionRow RowOf(std::string_view name, ValueRule rule, std::string_view usage,
                          std::string_view wrapped = {}) {
    OptionRow row{};
    row.name = name;
    row.rule = rule;
    row.repeats = rule == ValueRule::NamePattern || rule == ValueRule::Settings;
    row.usage = usage;
    row.usageWrapped = wrapped;
    return row;
}
constexpr OptionRow FlagRow(std::string_view name, bool RunOptions::*flag, std::string_view usage) {
    OptionRow row = RowOf(name, ValueRule::Flag, usage);
    row.flag = flag;
    return row;
}
constexpr OptionRow NumberRow(std::string_view name, unsigned RunOptions::*number, unsigned low, unsigned high,
                              std::string_view refusal, std::string_view usage, std::string_view wrapped = {}) {
    OptionRow row = RowOf(name, ValueRule::WholeNumber, usage, wrapped);
    row.number = number;
    row.low = low;
    row.high = high;
    row.refusal = refusal;
    return row;
}
constexpr OptionRow FileRow(std::string_view name, std::string_view RunOptions::*path, std::string_view usage,
                            std::string_view wrapped = {}) {
    OptionRow row = RowOf(name, ValueRule::FileName, usage, wrapped);
    row.path = path;
    return row;
}
constexpr OptionRow PatternRow(std::string_view name, ValueRule rule, PatternList ProcessChoice::*patterns,
                               std::string_view usage, std::string_view withoutSets = {}) {
    OptionRow row = RowOf(name, rule, usage);
    row.patterns = patterns;
    row.usageWithoutSets = withoutSets;
    return row;
}

constexpr OptionRow OnlyWhere(OptionRow row, bool (*systemHas)(), std::string_view lacking) {
    row.systemHas = systemHas;
    row.lacking = lacking;
    return row;
}
constexpr std::string_view NoUnits = "chooses by systemd unit, which only Linux has";

// In the order of the usage text, which is also the order of the words.
inline constexpr OptionRow OptionRows[] = {
    NumberRow("--idle", &RunOptions::idleSeconds, 1, 3600, "is not a whole number of seconds from 1 to 3600",
              "  --idle SECONDS        mark, wait 1 to 3600 s, trim only what lay unused"),
    FlagRow("--dry-run", &RunOptions::dryRun,
            "  --dry-run             do all but the trim, and estimate what it would take"),
    OnlyWhere(FlagRow("--lower-priority", &RunOptions::lowerPriority,
                      "  --lower-priority      lower memory priority instead of emptying (Windows 8+)"),
              os::SystemHasMemoryPriority,
              "sets a memory priority per process, which only Windows 8 and later keep"),
    OnlyWhere(NumberRow("--stall-budget", &RunOptions::stallBudgetMs, 1, 60000,
                        "is not a whole number of milliseconds from 1 to 60000",
                        "  --stall-budget MS     stop paging out once the memory stall added passes MS"),
              os::SystemHasMemoryStall,
              "reads the time tasks wait for memory, which only Linux with pressure stall information keeps"),
    OnlyWhere(FlagRow("--swap-estimate", &RunOptions::swapEstimate,
                      "  --swap-estimate       under --idle without swap, say what swap would free"),
              os::SystemCanGoWithoutSwap, "says what swap would free, which only Linux can be without"),
    NumberRow("--if-available-below", &RunOptions::availableBelowPercent, 1, 100,
              "is not a whole percentage from 1 to 100",
              "  --if-available-below PERCENT  exit 3 untouched unless available < PERCENT %"),
    PatternRow("--only", ValueRule::NamePattern, &ProcessChoice::only,
               "  --only NAME, --exclude NAME  only, or leave, by exe or own name (* ? [])",
               "  --only NAME, --exclude NAME  take only, or leave, by exe name (* ?)"),
    PatternRow("--exclude", ValueRule::NamePattern, &ProcessChoice::exclude, {}),
    OnlyWhere(PatternRow("--only-unit", ValueRule::NamePattern, &ProcessChoice::onlyUnit,
                         "  --only-unit UNIT, --exclude-unit UNIT  the same by systemd unit (Linux)"),
              os::SystemHasUnits, NoUnits),
    OnlyWhere(PatternRow("--exclude-unit", ValueRule::NamePattern, &ProcessChoice::excludeUnit, {}),
              os::SystemHasUnits, NoUnits),
    FlagRow("--totals", &RunOptions::totals,
            "  --totals, --summary   end with the totals; one line of them on stderr"),
    FlagRow("--summary", &RunOptions::summary, {}),
    FileRow("--state", &RunOptions::statePath,
            "  --state FILE          tell what came back since FILE; spare what always does"),
    FileRow("--json", &RunOptions::jsonPath,
            "  --json FILE, --metrics FILE  the run as JSON, its totals for Prometheus"),
    FileRow("--metrics", &RunOptions::metricsPath, {}),
    RowOf("--settings", ValueRule::Settings, "  --settings FILE       read options from FILE, one a line, as written"),
};

// Whether the run was given no option at all, by every row.
bool IsPlainRun(const RunOptions& options);

// The row of an option's spelling, or null.
const OptionRow* OptionRowOf(std::string_view name);

// The run's options as words, in the table's order, as one would type them
// again: "--idle 300", "--only=ssh*". A settings file gives no word of its
// own: its options are there.
std::vector<Text, LineAllocator<Text>> OptionWordsOf(const RunOptions& options);
