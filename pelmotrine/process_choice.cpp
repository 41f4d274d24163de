#include "pelmotrine/process_choice.h"

namespace {

// A lead byte that ends the text counts as one byte, so no step runs past the end. `at` must lie
// inside the text.
std::size_t CharacterLength(std::string_view text, std::size_t at, const NameRule& rule) {
    bool lead = rule.leadBytes != nullptr && rule.leadBytes[static_cast<unsigned char>(text[at])];
    return lead && at + 1 < text.size() ? 2 : 1;
}

unsigned char Folded(unsigned char c, const NameRule& rule) { return rule.fold != nullptr ? rule.fold[c] : c; }

// Whether two characters (of one or two bytes) are the same.
bool SameCharacter(std::string_view a, std::string_view b, const NameRule& rule) {
    if (a.size() != b.size())
        return false;
    // Only one-byte characters are folded; pairs must agree byte for byte.
    if (a.size() == 1)
        return Folded(static_cast<unsigned char>(a[0]), rule) == Folded(static_cast<unsigned char>(b[0]), rule);
    return a == b;
}

// Where the set that opens at `at` ends (the index of its ']'), or npos. A
// ']' right after the '[' (or after its '!' or '^') belongs to the set.
std::size_t SetEnd(std::string_view pattern, std::size_t at, const NameRule& rule) {
    std::size_t i = at + 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^'))
        ++i;
    // In "[]a]" the set ends at index 3; "[]" has no end, and OneMatches then takes its '['
    // literally.
    if (i < pattern.size() && pattern[i] == ']')
        ++i;
    while (i < pattern.size() && pattern[i] != ']')
        i += CharacterLength(pattern, i, rule);
    return i < pattern.size() ? i : std::string_view::npos;
}

bool InRange(unsigned char low, unsigned char high, unsigned char c) { return low <= c && c <= high; }

bool SetHolds(std::string_view set, std::string_view character, const NameRule& rule) {
    bool negated = !set.empty() && (set[0] == '!' || set[0] == '^');
    if (negated)
        set.remove_prefix(1);
    bool held = false;
    for (std::size_t i = 0; i < set.size() && !held;) {
        std::size_t length = CharacterLength(set, i, rule);
        std::size_t afterDash = i + length + 1;
        // A range needs a one-byte character on both sides of the dash; in "a-" the dash is an
        // ordinary member.
        if (length == 1 && afterDash < set.size() && set[i + 1] == '-' && CharacterLength(set, afterDash, rule) == 1) {
            auto low = static_cast<unsigned char>(set[i]), high = static_cast<unsigned char>(set[afterDash]);
            auto c = static_cast<unsigned char>(character[0]);
            // Folding can turn a range round: with a fold to lower case, 'A' to '_' becomes 97 to
            // 95 and holds nothing, while the unfolded 65 to 95 still holds 'B'.
            held = character.size() == 1 &&
                   (InRange(Folded(low, rule), Folded(high, rule), Folded(c, rule)) || InRange(low, high, c));
            i = afterDash + 1;
        } else {
            held = SameCharacter(set.substr(i, length), character, rule);
            i += length;
        }
    }
    return held != negated;
}

// Whether the pattern's piece at `p` matches the text's character, and how
// long that piece is.
bool OneMatches(std::string_view pattern, std::size_t p, std::string_view character, const NameRule& rule,
                std::size_t* length) {
    if (pattern[p] == '?') {
        *length = 1;
        return true;
    }
    if (pattern[p] == '[' && rule.sets) {
        std::size_t end = SetEnd(pattern, p, rule);
        if (end != std::string_view::npos) {
            *length = end - p + 1;
            return SetHolds(pattern.substr(p + 1, end - p - 1), character, rule);
        }
    }
    *length = CharacterLength(pattern, p, rule);
    return SameCharacter(pattern.substr(p, *length), character, rule);
}

}  // namespace

// Only the last star is remembered, as giving an earlier one more text could not help. With "a*bc"
// on "abbc", the star first takes nothing, 'c' fails on the second 'b', and the star then takes
// one 'b' and the rest fits.
bool WildcardMatches(std::string_view pattern, std::string_view text, const NameRule& rule) {
    std::size_t p = 0, t = 0;
    std::size_t starAt = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        std::size_t length = 0;
        std::size_t characterLength = CharacterLength(text, t, rule);
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = ++p;
            starText = t;
        } else if (p < pattern.size() && OneMatches(pattern, p, text.substr(t, characterLength), rule, &length)) {
            p += length;
            t += characterLength;
        } else if (starAt != std::string_view::npos) {
            // Let the last star take one more character, and try again after it.
            p = starAt;
            starText += CharacterLength(text, starText, rule);
            t = starText;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest; any other leftover means no match.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool UnitPathMatches(std::string_view pattern, std::string_view unitPath) {
    while (!unitPath.empty()) {
        std::size_t slash = unitPath.find('/');
        std::string_view component = unitPath.substr(0, slash);
        // Empty parts, as from a leading or doubled slash, are skipped, or "*" would match them.
        if (!component.empty() && WildcardMatches(pattern, component, NameRule{}))
            return true;
        // Without the npos case, slash + 1 would wrap to 0 and the loop would never end.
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

bool NameMatches(std::string_view pattern, std::string_view name, std::string_view ownName, const NameRule& rule) {
    if (WildcardMatches(pattern, name, rule))
        return true;
    if (ownName.empty())
        return false;
    bool cut = ownName.size() == OwnNameBytes && pattern.size() > OwnNameBytes;
    return WildcardMatches(cut ? pattern.substr(0, OwnNameBytes) : pattern, ownName, rule);
}

bool IsChosen(const ProcessChoice& choice, std::string_view name, std::string_view ownName, bool unitKnown,
              std::string_view unitPath, const NameRule& rule) {
    auto byName = [&](std::string_view pattern) { return NameMatches(pattern, name, ownName, rule); };
    auto byUnit = [&](std::string_view pattern) { return unitKnown && UnitPathMatches(pattern, unitPath); };
    if (AnyMatches(choice.exclude, byName))
        return false;
    if (choice.excludeUnit.count != 0 && (!unitKnown || AnyMatches(choice.excludeUnit, byUnit)))
        return false;
    if (choice.only.count != 0 && !AnyMatches(choice.only, byName))
        return false;
    return choice.onlyUnit.count == 0 || AnyMatches(choice.onlyUnit, byUnit);
}
