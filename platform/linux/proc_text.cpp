#include "platform/linux/proc_text.h"

#include <charconv>

namespace {

// Skips spaces but no tabs or LF, so the last field of a text keeps its LF. The space after the
// field stays for the next call: "  12 34" gives "12" and leaves " 34". With no field left it
// gives "", which ParseNumber refuses, so a row that is too short fails there.
std::string_view NextField(std::string_view& text) {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    std::size_t end = text.find(' ');
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

// The first line of `text`, without its LF, taken off the text.
std::string_view NextLine(std::string_view& text) {
    // Without an LF the whole rest is the line and the text becomes empty, which ends the loops
    // that run until it is. An empty line in the middle gives "" too, so callers test the text and
    // not the line.
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

// Overflow of T, a sign, a leading space or a "0x" makes it false, and so does anything after the
// digits. In that last case the value is already written: "12x" stores 12 and gives false.
template <typename T>
bool ParseNumber(std::string_view text, T* value, int base) {
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ParseStatmPages(std::string_view statm, std::uint64_t* sizePages, std::uint64_t* residentPages) {
    std::string_view size = NextField(statm);
    std::string_view resident = NextField(statm);
    // The LF stays on the resident figure where no field follows it, and ParseNumber would refuse
    // "5\n".
    if (!resident.empty() && resident.back() == '\n')
        resident.remove_suffix(1);
    return ParseNumber(size, sizePages, 10) && ParseNumber(resident, residentPages, 10);
}

bool ParseStatmAnonymousPages(std::string_view statm, std::uint64_t* anonymousPages) {
    std::uint64_t resident = 0, shared = 0;
    NextField(statm);
    // The || runs left to right, so the second field is taken before the third. A shared figure
    // above the resident one is refused, as the unsigned difference would wrap to a huge count.
    // "500 120 80 ..." gives 120 - 80 = 40.
    if (!ParseNumber(NextField(statm), &resident, 10) || !ParseNumber(NextField(statm), &shared, 10) ||
        shared > resident)
        return false;
    *anonymousPages = resident - shared;
    return true;
}

// Both addresses are hexadecimal without a prefix: "00400000-0040b000" gives 0x400000 and
// 0x40b000. An empty or reversed range is refused, so a caller may subtract start from end.
bool ParseMapsRange(std::string_view line, std::uintptr_t* start, std::uintptr_t* end) {
    std::string_view range = NextField(line);
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return false;
    return ParseNumber(range.substr(0, dash), start, 16) && ParseNumber(range.substr(dash + 1), end, 16) &&
           *start < *end;
}

bool ParseMapsLine(std::string_view line, MapsLine* fields) {
    *fields = MapsLine{};
    if (!ParseMapsRange(line, &fields->start, &fields->end))
        return false;
    // ParseMapsRange worked on its own copy of the line, so the range is still at the front and
    // must be taken off here.
    NextField(line);  // the range
    std::string_view perms = NextField(line);
    NextField(line);  // the offset
    std::string_view device = NextField(line);
    std::string_view inode = NextField(line);
    std::size_t colon = device.find(':');
    // The device numbers are hexadecimal here and the inode decimal. Four characters of
    // permissions are required before perms[3] is read below.
    if (perms.size() != 4 || colon == std::string_view::npos || !ParseNumber(device.substr(0, colon), &fields->major, 16) ||
        !ParseNumber(device.substr(colon + 1), &fields->minor, 16) || !ParseNumber(inode, &fields->inode, 10))
        return false;
    fields->shared = perms[3] == 's';
    // The path is the whole rest of the line, not one field, because a file name may hold spaces.
    // An anonymous mapping has nothing there and gets "".
    std::size_t start = line.find_first_not_of(' ');
    fields->path = start == std::string_view::npos ? std::string_view() : line.substr(start);
    return true;
}

// "36 35 0:31 / /dev/shm rw,nosuid shared:5 - tmpfs shm rw": the device is
// the third field, the type the first after the lone "-".
bool ParseMountDevice(std::string_view line, std::uint32_t* major, std::uint32_t* minor, std::string_view* type) {
    NextField(line);
    NextField(line);
    std::string_view device = NextField(line);
    std::size_t colon = device.find(':');
    // The number of optional fields before the "-" varies, so the separator is searched for
    // instead of counted to. The spaces around it keep a "-" within a path or an option from
    // matching.
    std::size_t separator = line.find(" - ");
    // Decimal here, unlike in maps: the device that mountinfo gives as 0:31 stands as 00:1f in a
    // maps line. Both parse to major 0 and minor 31, so the two can be compared.
    if (colon == std::string_view::npos || separator == std::string_view::npos ||
        !ParseNumber(device.substr(0, colon), major, 10) || !ParseNumber(device.substr(colon + 1), minor, 10))
        return false;
    line.remove_prefix(separator + 3);
    *type = NextField(line);
    return !type->empty();
}

bool ParseLazilyFreedPages(std::string_view vmstat, std::uint64_t* pages) {
    std::uint64_t inactive = 0, active = 0, filePages = 0, shmem = 0;
    // Each lookup searches the text from its top, so the order of the counters in it does not
    // matter.
    if (!ParseVmstatCounter(vmstat, "nr_inactive_file", &inactive) ||
        !ParseVmstatCounter(vmstat, "nr_active_file", &active) ||
        !ParseVmstatCounter(vmstat, "nr_file_pages", &filePages) || !ParseVmstatCounter(vmstat, "nr_shmem", &shmem))
        return false;
    std::uint64_t onLists = inactive + active;
    // Both differences stop at 0, since unsigned ones would wrap. With 500 inactive, 300 active,
    // 900 file pages and 200 of shmem, 800 pages are on the lists, 700 belong to files, and 100
    // are left.
    std::uint64_t ofFiles = filePages > shmem ? filePages - shmem : 0;
    *pages = onLists > ofFiles ? onLists - ofFiles : 0;
    return true;
}

bool ParseUnitPath(std::string_view cgroup, std::string_view* path) {
    bool unified = false;
    while (!cgroup.empty()) {
        std::string_view line = NextLine(cgroup);
        std::size_t first = line.find(':');
        // Only the first two colons divide the line, so a path may hold more of them. A line
        // without both is passed over, not a failure.
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view rest = line.substr(second + 1);
        if (rest.empty() || rest[0] != '/')
            continue;
        bool systemd = false;
        // Controllers are compared one by one between commas, so the name counts wherever it
        // stands in the list, but not as part of a longer one.
        for (std::string_view list = controllers; !list.empty();) {
            std::size_t comma = list.find(',');
            systemd = systemd || list.substr(0, comma) == "name=systemd";
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
        // This ends the search at once, while a "0::" path below is only remembered: a later
        // systemd line still overwrites it. With "0::/a" and then "1:name=systemd:/b" the result
        // is "/b".
        if (systemd) {
            *path = rest;
            return true;
        }
        if (line.substr(0, first) == "0" && controllers.empty()) {
            *path = rest;
            unified = true;
        }
    }
    return unified;
}

namespace {

// The rest of the first line that starts with `name` and a space, or a tab.
bool FindNamedLine(std::string_view text, std::string_view name, std::string_view* rest) {
    while (!text.empty()) {
        std::string_view line = NextLine(text);
        // The blank after the name keeps "nr_shmem" from matching a line such as
        // "nr_shmem_hugepages 0". The size test comes first, so that the index stays within the
        // line.
        if (line.size() > name.size() && line.starts_with(name) && (line[name.size()] == ' ' || line[name.size()] == '\t')) {
            *rest = line.substr(name.size());
            return true;
        }
    }
    return false;
}

// The figure of the first line named `name`, followed by `unit` ("" for
// none) and nothing else.
bool ParseNamedFigure(std::string_view text, std::string_view name, std::string_view unit, std::uint64_t* value) {
    std::string_view line;
    if (!FindNamedLine(text, name, &line))
        return false;
    std::string_view figure = NextField(line);
    // With no unit, the first comparison already demands that nothing follows the figure. With
    // one, a further NextField must come back empty. So "16384 kB" passes for "kB" and fails for
    // "".
    return NextField(line) == unit && (unit.empty() || NextField(line).empty()) && ParseNumber(figure, value, 10);
}

}  // namespace

bool ParseKilobyteField(std::string_view text, std::string_view name, std::uint64_t* kb) {
    return ParseNamedFigure(text, name, "kB", kb);
}

bool ParseVmstatCounter(std::string_view text, std::string_view name, std::uint64_t* value) {
    return ParseNamedFigure(text, name, "", value);
}

bool ParseStat(std::string_view stat, ProcStat* fields) {
    std::size_t open = stat.find('(');
    // The last ')' is the right one because the fields after the name hold none. For "7 (a) b) S 1
    // ..." the name is "a) b" and the state S.
    std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    fields->name = stat.substr(open + 1, close - open - 1);
    std::string_view rest = stat.substr(close + 1);
    std::string_view stateField = NextField(rest);
    if (stateField.size() != 1)
        return false;
    fields->state = stateField[0];
    // Fields 4 to 8 (ppid to tpgid), then 9, the flags.
    for (int skip = 4; skip <= 8; ++skip)
        NextField(rest);
    if (!ParseNumber(NextField(rest), &fields->flags, 10))
        return false;
    // Field 10, minflt; 11, cminflt; 12, majflt; 13 to 21 (cmajflt to
    // itrealvalue), then 22, the start time.
    if (!ParseNumber(NextField(rest), &fields->minorFaults, 10))
        return false;
    NextField(rest);
    if (!ParseNumber(NextField(rest), &fields->majorFaults, 10))
        return false;
    for (int skip = 13; skip <= 21; ++skip)
        NextField(rest);
    return ParseNumber(NextField(rest), &fields->startTime, 10);
}

constexpr std::uint64_t KernelThreadFlag = 0x00200000;  // PF_KTHREAD

bool IsKernelThread(const ProcStat& stat) { return (stat.flags & KernelThreadFlag) != 0; }

bool HasNoUserMemory(const ProcStat& stat) { return IsKernelThread(stat) || stat.state == 'Z' || stat.state == 'X'; }

namespace {

// The fourth figure of a "Uid:\treal\teffective\tsaved\tfs" line.
bool ParseFileSystemId(std::string_view line, std::uint32_t* id) {
    // Blanks at the end go first, or the last separator would have nothing after it. A line with
    // no figure is then left as its bare label, without a separator, and fails.
    std::size_t end = line.find_last_not_of("\t ");
    line = line.substr(0, end == std::string_view::npos ? 0 : end + 1);
    std::size_t tab = line.find_last_of("\t ");
    return tab != std::string_view::npos && ParseNumber(line.substr(tab + 1), id, 10);
}

// "4 24 27 " (tabs or spaces between).
bool ParseGroups(std::string_view list, std::size_t mostGroups, std::vector<std::uint32_t>* groups) {
    // An empty list is a success, since a process may have no supplementary groups. The limit is
    // tested before a group is added: with a limit of 2, "4 24 27" fails at 27 and leaves 4 and 24
    // in the vector.
    for (;;) {
        std::size_t start = list.find_first_not_of("\t ");
        if (start == std::string_view::npos)
            return true;
        list.remove_prefix(start);
        std::size_t end = list.find_first_of("\t ");
        std::uint32_t group = 0;
        if (!ParseNumber(list.substr(0, end), &group, 10) || groups->size() >= mostGroups)
            return false;
        groups->push_back(group);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end);
    }
}

}  // namespace

bool ParseOwnerRights(std::string_view status, std::size_t mostGroups, OwnerRights* rights) {
    *rights = OwnerRights{};
    // One flag for each line needed: a missing or malformed one fails the parse, so that its zero
    // default is not taken for a figure read, such as user 0.
    bool uid = false, gid = false, groups = false, caps = false;
    while (!status.empty()) {
        std::string_view line = NextLine(status);
        if (line.starts_with("Uid:")) {
            uid = ParseFileSystemId(line, &rights->fsuid);
        } else if (line.starts_with("Gid:")) {
            gid = ParseFileSystemId(line, &rights->fsgid);
        } else if (line.starts_with("Groups:")) {
            groups = ParseGroups(line.substr(7), mostGroups, &rights->groups);
        } else if (line.starts_with("CapEff:")) {
            line.remove_prefix(7);
            std::size_t start = line.find_first_not_of("\t ");
            caps = start != std::string_view::npos && ParseNumber(line.substr(start), &rights->capEffective, 16);
        }
    }
    return uid && gid && groups && caps;
}

namespace {

// "1.25" in hundredths, at most 100.00.
bool ParseShare(std::string_view figure, std::uint32_t* hundredths) {
    std::size_t point = figure.find('.');
    std::uint64_t whole = 0, fraction = 0;
    if (point == std::string_view::npos || figure.size() - point != 3 || !ParseNumber(figure.substr(0, point), &whole, 10) ||
        !ParseNumber(figure.substr(point + 1), &fraction, 10) || whole > 100)
        return false;
    *hundredths = static_cast<std::uint32_t>(whole * 100 + fraction);
    return true;
}

// The value of "name=" among the fields of the "some" line.
std::string_view SomeField(std::string_view pressure, std::string_view name) {
    if (!pressure.starts_with("some "))
        return {};
    std::string_view line = pressure.substr(5, pressure.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                             : pressure.find('\n') - 5);
    while (!line.empty()) {
        std::string_view field = NextField(line);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == '=')
            return field.substr(name.size() + 1);
    }
    return {};
}

}  // namespace

bool ParseSomeAvg10(std::string_view pressure, std::uint32_t* hundredths) {
    if (!pressure.starts_with("some avg10="))
        return false;
    return ParseShare(SomeField(pressure, "avg10"), hundredths);
}

bool ParseSomeTotal(std::string_view pressure, std::uint64_t* totalUs) {
    return ParseNumber(SomeField(pressure, "total"), totalUs, 10);
}

bool StatusShowsOnePid(std::string_view status) {
    // The LF in the label ties it to the start of a line.
    constexpr std::string_view Label = "\nNSpid:";
    std::size_t line = status.find(Label);
    if (line == std::string_view::npos)
        return true;
    std::string_view pids = status.substr(line + Label.size());
    pids = pids.substr(0, pids.find('\n'));
    std::size_t first = pids.find_first_not_of(" \t");
    // A blank after the first pid means that another follows: "\t812" gives true, "\t812\t7"
    // false. A line without any pid gives false too.
    return first != std::string_view::npos && pids.find_first_of(" \t", first) == std::string_view::npos;
}

bool ParseSwapsLine(std::string_view line, SwapsLine* fields) {
    std::string_view rest = line;
    auto field = [&rest] {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            rest = {};
            return std::string_view{};
        }
        rest.remove_prefix(start);
        std::string_view value = rest.substr(0, rest.find_first_of(" \t"));
        rest.remove_prefix(value.size());
        return value;
    };
    fields->name = field();
    fields->type = field();
    std::string_view priority;
    bool read = !fields->name.empty() && !fields->type.empty() && ParseNumber(field(), &fields->sizeKb, 10) &&
                ParseNumber(field(), &fields->usedKb, 10) && !(priority = field()).empty() && field().empty();
    return read && fields->usedKb <= fields->sizeKb;
}

bool ParseZramMmStat(std::string_view text, std::uint64_t* storedBytes, std::uint64_t* compressedBytes,
                     std::uint64_t* memoryBytes) {
    std::string_view line = NextLine(text);
    return ParseNumber(NextField(line), storedBytes, 10) && ParseNumber(NextField(line), compressedBytes, 10) &&
           ParseNumber(NextField(line), memoryBytes, 10);
}

std::string_view SysfsWord(std::string_view text) {
    std::string_view line = NextLine(text);
    return text.empty() ? line : std::string_view{};
}

bool ParseSysfsNumber(std::string_view text, std::uint64_t* value) { return ParseNumber(SysfsWord(text), value, 10); }

bool ParseSysfsFlag(std::string_view text, bool* on) {
    std::string_view word = SysfsWord(text);
    *on = word == "Y";
    return word == "Y" || word == "N";
}
