// Which processes a run takes: a pure choice by the names a process goes by
// (the one the report prints, and on Linux its own) and by the systemd unit
// or slice it runs in, so that its rows read as a table.
#pragma once

#include <cstddef>
#include <string_view>

// Patterns as the command line gave them, in its order.
constexpr std::size_t MostPatterns = 32;
struct PatternList {
    std::string_view patterns[MostPatterns];
    std::size_t count = 0;
};

struct ProcessChoice {
    PatternList only, exclude;          // by name
    PatternList onlyUnit, excludeUnit;  // by a component of the cgroup path
};

// How names compare, as the system compares file names. Where `fold` is
// given, a character of one byte compares through it (the system's case
// table for every letter of its code page, not ASCII alone). Where
// `leadBytes` is given (a double-byte code page), a lead byte and the byte
// after it are one character, compared as they stand, never folded: a
// trail byte is no letter of its own. The empty rule compares bytes.
struct NameRule {
    const unsigned char* fold = nullptr;  // 256 entries
    const bool* leadBytes = nullptr;      // 256 entries
    // Whether "[...]" is a set (Linux's shell wildcards); Windows' own are
    // '*' and '?' alone, and '[' is a plain character there.
    bool sets = true;
};

// Wildcards: '*' any run of characters, '?' one character, and where the
// rule has sets "[...]" one character of a set, with ranges ("a-z", of
// one-byte characters) and '!' or '^' first for a set's complement. A '['
// without its ']' is a plain character. Linear in the text for each star:
// no pattern can make it take long.
bool WildcardMatches(std::string_view pattern, std::string_view text, const NameRule& rule);

// Whether any component of a cgroup path ("/system.slice/cron.service")
// matches `pattern`.
bool UnitPathMatches(std::string_view pattern, std::string_view unitPath);

bool ChoosesByUnit(const ProcessChoice& choice);

// The most bytes of a process's own name (Linux's comm): a longer name is
// cut to them.
constexpr std::size_t OwnNameBytes = 15;

// Whether a name pattern matches a process by either of its names: the one
// the report prints, or its own (`ownName`, empty where it has none). An
// own name of OwnNameBytes is cut, so it matches where the pattern's first
// OwnNameBytes bytes do.
bool NameMatches(std::string_view pattern, std::string_view name, std::string_view ownName, const NameRule& rule);

// A process is chosen when it matches an --only (where any is given) and
// an --only-unit (where any is given) and no exclude of either kind: an
// exclude always wins, by either name. A process whose unit could not be
// read is chosen by no unit rule, so that a choice by unit never takes an
// unknown one.
bool IsChosen(const ProcessChoice& choice, std::string_view name, std::string_view ownName, bool unitKnown,
              std::string_view unitPath, const NameRule& rule);
