#include "pelmotrine/run_options.h"

#include "pelmotrine/report_lines.h"

const OptionRow* OptionRowOf(std::string_view name) {
    for (const OptionRow& row : OptionRows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

namespace {

// A pattern goes after '=', since it may begin with '-'.
void AddWord(std::vector<Text, LineAllocator<Text>>* words, std::string_view name, char between,
             std::string_view value) {
    Text word(name);
    word += between;
    word += value;
    words->push_back(word);
}

}  // namespace

// Whether the run was given the option of `row`: a settings file is no
// option of its own.
bool IsGiven(const RunOptions& options, const OptionRow& row) {
    switch (row.rule) {
    case ValueRule::Flag: return options.*row.flag;
    case ValueRule::WholeNumber: return options.*row.number != 0;
    case ValueRule::FileName: return !(options.*row.path).empty();
    case ValueRule::NamePattern: return (options.choice.*row.patterns).count != 0;
    case ValueRule::Settings: break;
    }
    return false;
}

std::vector<Text, LineAllocator<Text>> OptionWordsOf(const RunOptions& options) {
    std::vector<Text, LineAllocator<Text>> words;
    for (const OptionRow& row : OptionRows) {
        if (!IsGiven(options, row))
            continue;
        switch (row.rule) {
        case ValueRule::Flag: words.emplace_back(row.name); break;
        case ValueRule::WholeNumber: AddWord(&words, row.name, ' ', DecimalText(options.*row.number)); break;
        case ValueRule::FileName: AddWord(&words, row.name, ' ', options.*row.path); break;
        case ValueRule::NamePattern: {
            const PatternList& list = options.choice.*row.patterns;
            for (std::size_t i = 0; i < list.count; ++i)
                AddWord(&words, row.name, '=', list.patterns[i]);
            break;
        }
        case ValueRule::Settings: break;
        }
    }
    return words;
}

// Allocates nothing: it is asked before the run's failures are handled.
bool IsPlainRun(const RunOptions& options) {
    for (const OptionRow& row : OptionRows) {
        if (IsGiven(options, row))
            return false;
    }
    return true;
}
