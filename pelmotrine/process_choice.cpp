#include "pelmotrine/process_choice.h"

namespace {

char Folded(char c, bool ignoreCase) { return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the set that opens at `at` ends (the index of its ']'), or npos. A
// ']' right after the '[' (or after its '!' or '^') belongs to the set.
std::size_t SetEnd(std::string_view pattern, std::size_t at) {
    std::size_t i = at + 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^'))
        ++i;
    if (i < pattern.size() && pattern[i] == ']')
        ++i;
    std::size_t end = pattern.find(']', i);
    return end;
}

bool SetHolds(std::string_view set, char c, bool ignoreCase) {
    bool negated = !set.empty() && (set[0] == '!' || set[0] == '^');
    if (negated)
        set.remove_prefix(1);
    char folded = Folded(c, ignoreCase);
    bool held = false;
    for (std::size_t i = 0; i < set.size() && !held; ++i) {
        if (i + 2 < set.size() && set[i + 1] == '-') {
            auto low = static_cast<unsigned char>(Folded(set[i], ignoreCase));
            auto high = static_cast<unsigned char>(Folded(set[i + 2], ignoreCase));
            auto byte = static_cast<unsigned char>(folded);
            held = (low <= byte && byte <= high) ||
                   (static_cast<unsigned char>(set[i]) <= static_cast<unsigned char>(c) &&
                    static_cast<unsigned char>(c) <= static_cast<unsigned char>(set[i + 2]));
            i += 2;
        } else {
            held = Folded(set[i], ignoreCase) == folded;
        }
    }
    return held != negated;
}

// Whether the pattern's piece at `p` matches the text's byte at `t`, and
// how long that piece is.
bool OneMatches(std::string_view pattern, std::size_t p, char c, bool ignoreCase, std::size_t* length) {
    if (pattern[p] == '?') {
        *length = 1;
        return true;
    }
    if (pattern[p] == '[') {
        std::size_t end = SetEnd(pattern, p);
        if (end != std::string_view::npos) {
            *length = end - p + 1;
            return SetHolds(pattern.substr(p + 1, end - p - 1), c, ignoreCase);
        }
    }
    *length = 1;
    return Folded(pattern[p], ignoreCase) == Folded(c, ignoreCase);
}

}  // namespace

bool WildcardMatches(std::string_view pattern, std::string_view text, bool ignoreCase) {
    std::size_t p = 0, t = 0;
    std::size_t starAt = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        std::size_t length = 0;
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = ++p;
            starText = t;
        } else if (p < pattern.size() && OneMatches(pattern, p, text[t], ignoreCase, &length)) {
            p += length;
            ++t;
        } else if (starAt != std::string_view::npos) {
            // Let the last star take one more byte, and try again after it.
            p = starAt;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool UnitPathMatches(std::string_view pattern, std::string_view unitPath) {
    while (!unitPath.empty()) {
        std::size_t slash = unitPath.find('/');
        std::string_view component = unitPath.substr(0, slash);
        if (!component.empty() && WildcardMatches(pattern, component, false))
            return true;
        unitPath.remove_prefix(slash == std::string_view::npos ? unitPath.size() : slash + 1);
    }
    return false;
}

bool ChoosesByUnit(const ProcessChoice& choice) { return choice.onlyUnit.count != 0 || choice.excludeUnit.count != 0; }

namespace {

template <typename Matches>
bool AnyMatches(const PatternList& list, Matches matches) {
    for (std::size_t i = 0; i < list.count; ++i) {
        if (matches(list.patterns[i]))
            return true;
    }
    return false;
}

}  // namespace

bool IsChosen(const ProcessChoice& choice, std::string_view name, bool unitKnown, std::string_view unitPath,
              bool ignoreCase) {
    auto byName = [&](std::string_view pattern) { return WildcardMatches(pattern, name, ignoreCase); };
    auto byUnit = [&](std::string_view pattern) { return unitKnown && UnitPathMatches(pattern, unitPath); };
    if (AnyMatches(choice.exclude, byName))
        return false;
    if (choice.excludeUnit.count != 0 && (!unitKnown || AnyMatches(choice.excludeUnit, byUnit)))
        return false;
    if (choice.only.count != 0 && !AnyMatches(choice.only, byName))
        return false;
    return choice.onlyUnit.count == 0 || AnyMatches(choice.onlyUnit, byUnit);
}
