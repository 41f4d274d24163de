// The choice of processes: wildcards, units, and runs that take only some
// processes or wait for memory to be short, against the scripted fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "pelmotrine/process_choice.h"
#include "tests/run_program.h"

namespace {

// A pattern has to cover the whole text: "postgres" does not match "postgres:". A "]" right after
// the opening bracket is a member of the set, and a "[" that is never closed stands for itself, so
// "[ab" matches the text "[ab". The last row, with eight stars and no "b" in the text, would take
// very long in a matcher that tries every split for every star.
TEST(Wildcards, Rows) {
    struct {
        const char* pattern;
        const char* text;
        bool ignoreCase, matches;
    } rows[] = {
        {"postgres", "postgres", false, true},
        {"postgres", "postgres:", false, false},
        {"post*", "postgres", false, true},
        {"*", "", false, true},
        {"?", "", false, false},
        {"p?stgres", "postgres", false, true},
        {"*gres", "postgres", false, true},
        {"*g*s*", "postgres", false, true},
        {"*x*", "postgres", false, false},
        {"[pq]ostgres", "qostgres", false, true},
        {"[!p]ostgres", "postgres", false, false},
        {"[^p]ostgres", "xostgres", false, true},
        {"[a-c]*", "bash", false, true},
        {"[a-c]*", "dash", false, false},
        {"[]]", "]", false, true},
        {"[", "[", false, true},
        {"[ab", "[ab", false, true},
        {"Chrome.exe", "chrome.EXE", true, true},
        {"Chrome.exe", "chrome.EXE", false, false},
        {"[A-C]*.EXE", "bash.exe", true, true},
        {"*.exe", "svchost.exe", true, true},
        {"a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
    };
    static unsigned char ascii[256];
    // The counter is wider than a byte because an unsigned char could never reach 256, and the
    // loop would not end.
    for (unsigned b = 0; b < 256; ++b)
        ascii[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
    for (auto& row : rows) {
        // The table decides about case: "Chrome.exe" matches "chrome.EXE" with the upper-casing
        // table and must not match with a null one. The second null means no lead bytes, so each
        // byte is a character.
        NameRule rule{row.ignoreCase ? ascii : nullptr, nullptr};
        EXPECT_EQ(WildcardMatches(row.pattern, row.text, rule), row.matches) << row.pattern << " " << row.text;
    }
}

// The rule as Windows gives it: a case table for every letter of the code
// page (here 1252's A-umlaut, C4, for a-umlaut, E4), and in a double-byte
// code page (932) a lead byte with the byte after it as one character.
TEST(Wildcards, CharactersOfTheCodePage) {
    static unsigned char western[256];
    // The letters E0 to FE lie 20 hex above their capitals, so E4 becomes C4. F7 is left out
    // because it is the division sign, and F7 less 20 is D7, the multiplication sign. FF stays as
    // it is too, since DF is not its capital.
    for (unsigned b = 0; b < 256; ++b)
        western[b] = static_cast<unsigned char>((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)
                                                    ? b - 0x20 : b);
    // The rows use 83 as their only lead byte, and it lies in the range marked here.
    static bool lead932[256] = {};
    for (unsigned b = 0x81; b <= 0x9F; ++b)
        lead932[b] = true;
    // This table folds 61 to 41. A matcher that folded byte by byte would therefore take 83 61 and
    // 83 41 for the same text, which the first cp932 row rules out.
    static unsigned char japanese[256];
    for (unsigned b = 0; b < 256; ++b)
        japanese[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
    // Both rules point to the tables above and the rows point to the rules, so a row picks its
    // code page by address.
    NameRule cp1252{western, nullptr}, cp932{japanese, lead932};
    struct {
        const char* pattern;
        const char* text;
        const NameRule* rule;
        bool matches;
    } rows[] = {
        {"\xE4rger.exe", "\xC4rger.exe", &cp1252, true},  // a-umlaut, A-umlaut
        {"\xC4RGER.EXE", "\xE4rger.exe", &cp1252, true},
        {"[\xE4]*", "\xC4rger.exe", &cp1252, true},
        // 83 41 (a katakana) is no 83 61: the trail byte 41 is no letter A.
        {"\x83\x41.exe", "\x83\x61.exe", &cp932, false},
        {"\x83\x41.exe", "\x83\x41.EXE", &cp932, true},
        // '?' is one character, both bytes of it; never half of one.
        {"?.exe", "\x83\x41.exe", &cp932, true},
        {"??.exe", "\x83\x41.exe", &cp932, false},
        {"*\x41.exe", "\x83\x41.exe", &cp932, false},
        {"*a.exe", "\x83\x61.exe", &cp932, false},
        {"[\x83\x41]x", "\x83\x41x", &cp932, true},
        {"[\x83\x41]x", "\x83\x61x", &cp932, false},
        {"[!\x83\x41]x", "\x83\x61x", &cp932, true},
        {"*.exe", "\x83\x41\x83\x61.exe", &cp932, true},
    };
    for (auto& row : rows)
        EXPECT_EQ(WildcardMatches(row.pattern, row.text, *row.rule), row.matches) << row.pattern << " " << row.text;
}

// The pattern is held against one piece between slashes at a time, and must match all of that
// piece: "postgresql" does not match "postgresql.service". The path "/" has no piece at all, so
// even "*" fails there, although "*" matches an empty text in the wildcard rows.
TEST(Units, AnyComponentOfThePath) {
    struct {
        const char* pattern;
        const char* path;
        bool matches;
    } rows[] = {
        {"postgresql.service", "/system.slice/postgresql.service", true},
        {"system.slice", "/system.slice/postgresql.service", true},
        {"user-1000.slice", "/user.slice/user-1000.slice/session-2.scope", true},
        {"docker-*.scope", "/system.slice/docker-4f2a.scope", true},
        {"postgresql", "/system.slice/postgresql.service", false},
        {"*", "/", false},
        {"system.slice", "", false},
    };
    for (auto& row : rows)
        EXPECT_EQ(UnitPathMatches(row.pattern, row.path), row.matches) << row.pattern << " " << row.path;
}

// The unit lists come last and default to empty, so a row about names alone can leave them out.
ProcessChoice ChoiceOf(std::initializer_list<std::string_view> only, std::initializer_list<std::string_view> exclude,
                       std::initializer_list<std::string_view> onlyUnit = {},
                       std::initializer_list<std::string_view> excludeUnit = {}) {
    ProcessChoice choice;
    // Appends at the list's own count, so it relies on a fresh ProcessChoice starting with counts
    // of 0.
    auto fill = [](PatternList& list, std::initializer_list<std::string_view> patterns) {
        for (std::string_view p : patterns)
            list.patterns[list.count++] = p;
    };
    fill(choice.only, only);
    fill(choice.exclude, exclude);
    fill(choice.onlyUnit, onlyUnit);
    fill(choice.excludeUnit, excludeUnit);
    return choice;
}

TEST(Choice, AnExcludeAlwaysWins) {
    struct {
        ProcessChoice choice;
        const char* name;
        bool unitKnown;
        const char* unit;
        bool chosen;
    } rows[] = {
        {ChoiceOf({}, {}), "postgres", false, "", true},
        {ChoiceOf({"post*"}, {}), "postgres", false, "", true},
        {ChoiceOf({"post*"}, {}), "bash", false, "", false},
        {ChoiceOf({"bash", "post*"}, {}), "bash", false, "", true},
        {ChoiceOf({}, {"post*"}), "postgres", false, "", false},
        {ChoiceOf({"post*"}, {"postgres"}), "postgres", false, "", false},
        {ChoiceOf({}, {}, {"postgresql.service"}), "postgres", true, "/system.slice/postgresql.service", true},
        {ChoiceOf({}, {}, {"postgresql.service"}), "postgres", true, "/system.slice/cron.service", false},
        // A unit that cannot be read is chosen by no unit rule.
        {ChoiceOf({}, {}, {"postgresql.service"}), "postgres", false, "", false},
        {ChoiceOf({}, {}, {}, {"postgresql.service"}), "postgres", false, "", false},
        {ChoiceOf({}, {}, {}, {"postgresql.service"}), "cron", true, "/system.slice/cron.service", true},
        {ChoiceOf({"post*"}, {}, {}, {"system.slice"}), "postgres", true, "/system.slice/postgresql.service", false},
        {ChoiceOf({"post*"}, {}, {"*.service"}), "postgres", true, "/system.slice/postgresql.service", true},
    };
    for (auto& row : rows)
        EXPECT_EQ(IsChosen(row.choice, row.name, "", row.unitKnown, row.unit, NameRule{}), row.chosen) << row.name;
}

// A process goes by its exe's file name and by its own (Debian's Redis
// runs the exe redis-check-rdb as redis-server): an exclude of either
// spares it, an only of either takes it. The own name is cut to 15 bytes.
TEST(Choice, ByEitherNameAProcessGoesBy) {
    struct {
        ProcessChoice choice;
        const char* name;
        const char* ownName;
        bool chosen;
    } rows[] = {
        {ChoiceOf({}, {"redis-server"}), "redis-check-rdb", "redis-server", false},
        {ChoiceOf({}, {"redis-check-rdb"}), "redis-check-rdb", "redis-server", false},
        {ChoiceOf({"redis-server"}, {}), "redis-check-rdb", "redis-server", true},
        {ChoiceOf({"redis*"}, {"*-server"}), "redis-check-rdb", "redis-server", false},
        {ChoiceOf({}, {"redis-server"}), "redis-check-rdb", "", true},
        {ChoiceOf({}, {"gunicorn"}), "python3.11", "gunicorn", false},
        // The kernel keeps 15 bytes of a longer own name.
        {ChoiceOf({}, {"pelmotrine-long-name"}), "python3.11", "pelmotrine-long", false},
        {ChoiceOf({}, {"pelmotrine-long*"}), "python3.11", "pelmotrine-long", false},
        {ChoiceOf({}, {"pelmotrine-lonx-name"}), "python3.11", "pelmotrine-long", true},
        // An own name shorter than 15 bytes is whole: no cut applies.
        {ChoiceOf({}, {"gunicorn-worker-x"}), "python3.11", "gunicorn", true},
    };
    for (auto& row : rows)
        EXPECT_EQ(IsChosen(row.choice, row.name, row.ownName, false, "", NameRule{}), row.chosen)
            << row.name << " " << row.ownName;
}

// Windows' own wildcards are '*' and '?': a '[' there is a plain character.
TEST(Wildcards, WithoutSetsABracketIsItself) {
    NameRule windows{nullptr, nullptr, false};
    EXPECT_TRUE(WildcardMatches("app[1].exe", "app[1].exe", windows));
    EXPECT_FALSE(WildcardMatches("app[1].exe", "app1.exe", windows));
    EXPECT_TRUE(WildcardMatches("app[?].*", "app[x].exe", windows));
    EXPECT_FALSE(WildcardMatches("app[1].exe", "app[1].exe", NameRule{}));
    EXPECT_TRUE(WildcardMatches("app[1].exe", "app1.exe", NameRule{}));
}

// The two readings are what the report prints as Before and After, 612 KB and 96 KB. The activity
// is the same both times, so a run with --idle finds the process idle and trims it as a plain run
// does.
FakeProcess Process(DWORD id, const char* exe, const char* unit = "") {
    FakeProcess p;
    p.id = id;
    p.exeFile = exe;
    p.readings = {{612 * 1024}, {96 * 1024}};
    p.activity = {5, 5};
    p.unitPath = unit;
    return p;
}

// The space after the id keeps "open 1 " from matching an open of process 10. The search for
// "process 1" has no such end, so no id in a test's run may begin with the digits of another,
// which holds for 1 to 4.
bool Touched(DWORD id) {
    std::string handle = "process " + std::to_string(id);
    return std::any_of(Fake.events.begin(), Fake.events.end(), [&](const std::string& e) {
        return e.rfind("open " + std::to_string(id) + " ", 0) == 0 || e.find(handle) != std::string::npos;
    });
}

// Process 3 has an empty unit path, which "*.service" cannot match. Process 4 is in a matching
// unit, but "*helper" excludes it. The report must be the same with and without the idle wait.
TEST(ChosenRun, OnlyTheChosenAreOpenedAndTheOthersAreNamedAsLeft) {
    for (std::vector<const char*> extra : {std::vector<const char*>{}, std::vector<const char*>{"--idle", "1"}}) {
        Fake = FakeSystem{};
        Fake.processes = {Process(1, "C:\\db\\Postgres.exe", "/system.slice/postgresql.service"),
                          Process(2, "cron", "/system.slice/cron.service"), Process(3, "bash", ""),
                          Process(4, "postgres-helper", "/system.slice/postgresql.service")};
        std::vector<const char*> arguments = {"--exclude", "*helper", "--only-unit", "*.service"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        EXPECT_EQ(RunPelmotrineWith(arguments), 0u);
        EXPECT_EQ(Fake.standardOutput,
                  Header + Report({"Postgres.exe: 1", "Before: 612 KB", "After : 96 KB", "", "cron: 2", "Before: 612 KB",
                                   "After : 96 KB", "", "bash: 3", "NOT CHOSEN - LEFT AS IT IS", "",
                                   "postgres-helper: 4", "NOT CHOSEN - LEFT AS IT IS", ""}));
        // The report alone would not show an unchosen process being opened and closed again, so
        // the events are searched as well.
        EXPECT_TRUE(Touched(1) && Touched(2));
        EXPECT_FALSE(Touched(3) || Touched(4));
    }
}

// The pattern has no folder, so it is compared with the last part of the path. When case counts,
// nothing matches, and the run still ends with 0.
TEST(ChosenRun, NamesMatchWithoutCaseWhereTheSystemSaysSo) {
    for (bool ignoreCase : {false, true}) {
        Fake = FakeSystem{};
        Fake.namesIgnoreCase = ignoreCase;
        Fake.processes = {Process(1, "C:\\Windows\\Explorer.EXE")};
        EXPECT_EQ(RunPelmotrineWith({"--only", "explorer.exe"}), 0u);
        EXPECT_EQ(Touched(1), ignoreCase);
    }
}

}  // namespace
