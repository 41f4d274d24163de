#include "pelmotrine/receipt.h"

#include <algorithm>

#include "pelmotrine/report_lines.h"

namespace {

constexpr std::string_view VersionLine = "pelmotrine receipt 2";
// The version before the major faults, read still after an upgrade.
constexpr std::string_view FirstVersionLine = "pelmotrine receipt 1";
// Tried once VersionLine has failed to match, to tell a receipt of another version from a foreign
// file.
constexpr std::string_view FamilyPrefix = "pelmotrine receipt ";

// Cuts the first line off `text` and returns it without its '\n'. Where no '\n' is left, the whole
// rest is the line and `text` becomes empty, which ends the caller's loop.
std::string_view NextLine(std::string_view& text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// Cuts at a space as NextLine does at a line end. Two spaces in a row yield an empty field, which
// ReadNumber refuses.
std::string_view NextField(std::string_view& line) {
    std::size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return field;
}

// Decimal digits only, at most `high`.
bool ReadNumber(std::string_view field, std::uint64_t high, std::uint64_t* value) {
    // The highest 64-bit value has 20 digits; a longer field is refused even if it only has
    // leading zeros.
    if (field.empty() || field.size() > 20)
        return false;
    std::uint64_t number = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, so that it cannot wrap. With `high` 32 and 3 already
        // read, a digit 2 passes, as (32 - 2) / 10 is 3, while a digit 3 fails, as (32 - 3) / 10
        // is 2.
        if (digit > high || number > (high - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

constexpr std::uint64_t Any = ~std::uint64_t{0};
// No figure past what this program writes: no working set is larger than a
// 57-bit address space, no run gives back more than a 63-bit byte count
// holds, and no process is spared for more than the longest spell.
constexpr std::uint64_t MostWorkingSetKb = std::uint64_t{1} << 47;
constexpr std::uint64_t MostRunKb = std::uint64_t{1} << 53;
constexpr std::uint64_t MostRunsLeft = 1u << (MostSpareLevel - 1);

// "NAME VALUE", with a number for a value unless `text` takes it whole.
bool ReadHeaderLine(std::string_view line, std::string_view name, std::string_view* text, std::uint64_t* number,
                    std::uint64_t high = Any) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ')
        return false;
    std::string_view value = line.substr(name.size() + 1);
    if (text != nullptr) {
        *text = value;
        return !value.empty() && value.find(' ') == std::string_view::npos;
    }
    return ReadNumber(value, high, number);
}

// A count, or "-" for none.
bool ReadMajorFaults(std::string_view field, ReceiptEntry* entry) {
    entry->majorKnown = field != "-";
    return !entry->majorKnown || ReadNumber(field, Any, &entry->majorFaults);
}

bool ReadEntryLine(std::string_view line, bool withMajor, ReceiptEntry* entry) {
    std::uint64_t pid = 0, level = 0, runsLeft = 0;
    if (line.ends_with(' '))
        return false;
    bool read = ReadNumber(NextField(line), 0xFFFFFFFFu, &pid) && ReadNumber(NextField(line), Any, &entry->start) &&
                ReadNumber(NextField(line), MostWorkingSetKb, &entry->givenKb) &&
                ReadNumber(NextField(line), MostWorkingSetKb, &entry->afterKb) &&
                ReadNumber(NextField(line), Any, &entry->faults) &&
                (!withMajor || ReadMajorFaults(NextField(line), entry));
    std::string_view kind = NextField(line);
    read = read && (kind == "T" || kind == "S" || kind == "L") &&
           ReadNumber(NextField(line), MostSpareLevel, &level) && ReadNumber(NextField(line), MostRunsLeft, &runsLeft) &&
           ReadNumber(NextField(line), Any, &entry->age) && line.empty();
    entry->pid = static_cast<std::uint32_t>(pid);
    entry->spared = kind == "S";
    entry->lowered = kind == "L";
    entry->spareLevel = static_cast<std::uint8_t>(level);
    entry->sparedRunsLeft = static_cast<std::uint8_t>(runsLeft);
    return read;
}

void AddField(Text* text, std::uint64_t value, char after) {
    *text += DecimalText(value);
    *text += after;
}

void AddMajorField(Text* text, const Figure& majorFaults) {
    if (majorFaults.known)
        AddField(text, majorFaults.value, ' ');
    else
        *text += "- ";
}

// A process left low gave nothing; its line keeps what it had after and its
// faults, for the record, and when they were read: this run's, or those of
// the last receipt where this run did not open it.
void AddLowEntry(Text* text, const RunRecord& run, const ProcessRecord& record) {
    AddField(text, record.pid, ' ');
    AddField(text, record.start.value, ' ');
    AddField(text, 0, ' ');
    AddField(text, record.after.known ? record.after.value >> 10 : record.keptAfterKb, ' ');
    AddField(text, record.faults.known ? record.faults.value : record.keptFaults, ' ');
    AddMajorField(text, record.faults.known ? record.majorFaults : record.keptMajorFaults);
    *text += "L 0 0 ";
    AddField(text, run.endedAt > record.measuredAt ? run.endedAt - record.measuredAt : 0, '\n');
}

}  // namespace

ReceiptFault ReadReceipt(std::string_view text, Receipt* receipt, unsigned* line) {
    *line = 1;
    receipt->entries.clear();
    if (text.empty())
        return ReceiptFault::Empty;
    std::string_view first = NextLine(text);
    if (first != VersionLine && first != FirstVersionLine)
        return first.starts_with(FamilyPrefix) ? ReceiptFault::OtherVersion : ReceiptFault::Foreign;
    bool withMajor = first == VersionLine;
    // The last line ends like every other: a file cut short is no receipt.
    if (!text.empty() && text.back() != '\n') {
        *line = 2 + static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
        return ReceiptFault::Corrupt;
    }
    *line = 2;
    if (!ReadHeaderLine(NextLine(text), "boot", &receipt->boot, nullptr))
        return ReceiptFault::Corrupt;
    *line = 3;
    if (!ReadHeaderLine(NextLine(text), "time", nullptr, &receipt->time))
        return ReceiptFault::Corrupt;
    *line = 4;
    if (!ReadHeaderLine(NextLine(text), "given", nullptr, &receipt->givenKb, MostRunKb))
        return ReceiptFault::Corrupt;
    // A line an entry: room for all of them at once, never a copy of the list.
    receipt->entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    while (!text.empty()) {
        ++*line;
        ReceiptEntry entry;
        if (!ReadEntryLine(NextLine(text), withMajor, &entry))
            return ReceiptFault::Corrupt;
        receipt->entries.push_back(entry);
    }
    auto byPid = [](const ReceiptEntry& a, const ReceiptEntry& b) { return a.pid < b.pid; };
    std::stable_sort(receipt->entries.begin(), receipt->entries.end(), byPid);
    // A pid listed twice is no receipt of one run.
    auto twice = std::adjacent_find(receipt->entries.begin(), receipt->entries.end(),
                                    [](const ReceiptEntry& a, const ReceiptEntry& b) { return a.pid == b.pid; });
    if (twice != receipt->entries.end()) {
        *line = 0;
        receipt->entries.clear();
        return ReceiptFault::Corrupt;
    }
    return ReceiptFault::Usable;
}

const ReceiptEntry* ReceiptEntryOf(const Receipt& receipt, std::uint32_t pid) {
    auto found = std::lower_bound(receipt.entries.begin(), receipt.entries.end(), pid,
                                  [](const ReceiptEntry& entry, std::uint32_t id) { return entry.pid < id; });
    return found != receipt.entries.end() && found->pid == pid ? &*found : nullptr;
}

void WriteReceiptText(const RunRecord& run, std::string_view boot, std::uint64_t givenKb, TextSink sink) {
    Text text(VersionLine);
    text += "\nboot ";
    text += boot.empty() ? std::string_view("-") : boot;
    text += "\ntime ";
    AddField(&text, run.endedAt, '\n');
    text += "given ";
    AddField(&text, givenKb, '\n');
    for (const ProcessRecord& record : run.processes) {
        // A trim that took nothing is in it too: what comes back since is
        // nothing, and it is never spared for it.
        bool trimmed = WasTrimmed(record.outcome) || record.outcome == Outcome::NothingToTake;
        bool spared = record.outcome == Outcome::Spared;
        if (record.leftLow && record.start.known) {
            AddLowEntry(&text, run, record);
            HandOnWhenFull(&text, sink);
            continue;
        }
        if (!record.start.known || !(spared || (trimmed && record.before.known && record.after.known && record.faults.known)))
            continue;
        AddField(&text, record.pid, ' ');
        AddField(&text, record.start.value, ' ');
        AddField(&text, spared ? record.keptGivenKb : GivenBytesOf(record) >> 10, ' ');
        AddField(&text, spared ? record.keptAfterKb : record.after.value >> 10, ' ');
        AddField(&text, spared ? record.keptFaults : record.faults.value, ' ');
        AddMajorField(&text, spared ? record.keptMajorFaults : record.majorFaults);
        text += spared ? "S " : "T ";
        AddField(&text, record.spareLevel, ' ');
        AddField(&text, record.sparedRunsLeft, ' ');
        std::uint64_t takenAt = spared ? record.keptTakenAt : record.measuredAt;
        AddField(&text, run.endedAt > takenAt ? run.endedAt - takenAt : 0, '\n');
        HandOnWhenFull(&text, sink);
    }
    sink.take(sink.context, text);
}

Text ReceiptTextOf(const RunRecord& run, std::string_view boot, std::uint64_t givenKb) {
    Text whole;
    WriteReceiptText(run, boot, givenKb, WholeTextSink(&whole));
    return whole;
}

std::uint64_t RegainedKb(std::uint64_t beforeKbNow, std::uint64_t afterKbThen) {
    return beforeKbNow > afterKbThen ? beforeKbNow - afterKbThen : 0;
}

std::uint64_t CameBackKb(std::uint64_t regainedKb, std::uint64_t faultedInKb, std::uint64_t givenKbThen) {
    return std::min(std::max(regainedKb, faultedInKb), givenKbThen);
}

SpareStep SpareStepOf(const SpareFinding& finding) {
    if (!finding.known)
        return {false, 0, 0};
    // This run uses up one of the runs left; the level stays for the next trial.
    if (finding.runsLeft > 0)
        return {true, finding.level, static_cast<std::uint8_t>(finding.runsLeft - 1)};
    // The sparing has just run out: trim again but keep the level, so that another return doubles
    // the wait.
    if (finding.sparedLastRun)
        return {false, finding.level, 0};
    if (!finding.cameBackByHalf)
        return {false, 0, 0};
    // Level 0 gives 1 run, level 2 gives 4, and levels 4 and 5 both give 16. This run is the first
    // of them, hence runs - 1 below.
    unsigned runs = 1u << std::min<unsigned>(finding.level, MostSpareLevel - 1);
    auto level = static_cast<std::uint8_t>(std::min<unsigned>(finding.level + 1u, MostSpareLevel));
    return {true, level, static_cast<std::uint8_t>(runs - 1)};
}
