#include "pelmotrine/report_lines.h"

#include "console/console_api.h"
#include "console/decimal_text.h"

// Stops at the NUL or at `capacity`, so a field filled to its last byte needs no NUL. The view
// points into the field and must not outlive it.
std::string_view FixedFieldText(const char* field, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && field[length] != '\0')
        ++length;
    return {field, length};
}

std::uint64_t KbFigure(std::uint64_t byteCount) { return byteCount >> 10; }

Text DecimalText(std::uint64_t value) {
    char digits[MostDecimalDigits];
    return Text(DecimalDigits(value, digits));
}

Text ShownText(std::string_view given) {
    Text shown(given);
    shown.resize(os::ShowControlsAsMarks(shown.data(), shown.size()));
    return shown;
}

// The provider delivers the exe name already cut from its image path.
Text NameLine(const PROCESSENTRY32& entry) {
    Text line(FixedFieldText(entry.szExeFile, sizeof entry.szExeFile));
    line += texts::NameSeparator;
    line += DecimalText(entry.th32ProcessID);
    return line;
}

Text MeasurementLine(std::string_view prefix, std::uint64_t bytes) {
    Text line(prefix);
    line += DecimalText(KbFigure(bytes));
    line += texts::KbSuffix;
    return line;
}

Text CameBackLine(const CameBackFigures& figures) {
    Text line(texts::CameBackPrefix);
    line += DecimalText(KbFigure(figures.cameBackBytes));
    line += " KB of ";
    line += DecimalText(KbFigure(figures.givenBytes));
    line += " KB in ";
    line += DecimalText(figures.seconds);
    line += " s";
    if (figures.faultsKnown) {
        line += ", ";
        line += DecimalText(figures.faults);
        line += " faults";
    }
    if (figures.majorKnown) {
        line += figures.faultsKnown ? " (" : ", ";
        line += DecimalText(figures.majorFaults);
        line += figures.faultsKnown ? " major)" : " major faults";
        line += "; regained ";
        line += DecimalText(KbFigure(figures.regainedBytes));
        line += " KB";
    }
    return line;
}

Text MemoryNotShortLine(std::uint64_t availableBytes, std::uint64_t totalBytes, unsigned percent) {
    Text line("Memory available: ");
    line += DecimalText(availableBytes >> 10);
    line += " KB of ";
    line += DecimalText(totalBytes >> 10);
    line += " KB (";
    // The division rounds down: 6 GiB of 16 GiB shows as 37 %. A total of 0 shows 0 instead of
    // dividing by it.
    line += DecimalText(totalBytes == 0 ? 0 : availableBytes * 100 / totalBytes);
    line += " %), not below ";
    line += DecimalText(percent);
    line += " %: nothing touched";
    line += os::TextLineEnd();
    return line;
}

Text TrustRefusalText(const os::FolderVerdict& verdict) {
    std::string_view who = verdict.who;
    Text text(verdict.inFolder && verdict.trust != os::FolderTrust::Link ? "its folder " : "");
    switch (verdict.trust) {
    case os::FolderTrust::Trusted: return Text();
    case os::FolderTrust::Missing: text += "is missing"; break;
    case os::FolderTrust::NoFolder: text += "is no folder"; break;
    case os::FolderTrust::Link:
        text += verdict.inFolder ? "has a link on the way to its folder that someone else could have put there, "
                                   "which is not followed"
                                 : "is a link, which is not followed";
        break;
    case os::FolderTrust::ForeignOwner:
        text += "is owned by ";
        text += who.empty() ? "no one" : who;
        text += ", not by an administrator or this account";
        break;
    case os::FolderTrust::OthersMayChange:
        text += "may be changed by ";
        text += who.empty() ? "anyone" : who;
        break;
    case os::FolderTrust::Unreadable:
    case os::FolderTrust::Unwritable:
        text += verdict.trust == os::FolderTrust::Unreadable ? "cannot be examined (error " : "cannot be written (error ";
        text += DecimalText(verdict.error);
        text += ')';
        break;
    case os::FolderTrust::NoFile: text += "is no regular file"; break;
    case os::FolderTrust::TooLarge: text += "is too large"; break;
    }
    return text;
}
