// Which processes a run takes: a pure choice by the name the report prints
// and by the systemd unit or slice a process runs in, so that its rows read
// as a table.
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
};

// Shell wildcards: '*' any run of characters, '?' one character, "[...]"
// one character of a set, with ranges ("a-z", of one-byte characters) and
// '!' or '^' first for a set's complement. A '[' without its ']' is a
// plain character. Linear in the text for each star: no pattern can make
// it take long.
bool WildcardMatches(std::string_view pattern, std::string_view text, const NameRule& rule);

// Whether any component of a cgroup path ("/system.slice/cron.service")
// matches `pattern`.
bool UnitPathMatches(std::string_view pattern, std::string_view unitPath);

bool ChoosesByUnit(const ProcessChoice& choice);

// A process is chosen when it matches an --only (where any is given) and
// an --only-unit (where any is given) and no exclude of either kind: an
// exclude always wins. A process whose unit could not be read is chosen
// by no unit rule, so that a choice by unit never takes an unknown one.
bool IsChosen(const ProcessChoice& choice, std::string_view name, bool unitKnown, std::string_view unitPath,
              const NameRule& rule);
