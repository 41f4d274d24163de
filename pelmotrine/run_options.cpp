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

std::vector<Text, LineAllocator<Text>> OptionWordsOf(const RunOptions& options) {
    std::vector<Text, LineAllocator<Text>> words;
    for (const OptionRow& row : OptionRows) {
        switch (row.rule) {
        case ValueRule::Flag:
            if (options.*row.flag)
                words.emplace_back(row.name);
            break;
        case ValueRule::WholeNumber:
            if (options.*row.number != 0)
                AddWord(&words, row.name, ' ', DecimalText(options.*row.number));
            break;
        case ValueRule::FileName:
            if (!(options.*row.path).empty())
                AddWord(&words, row.name, ' ', options.*row.path);
            break;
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
