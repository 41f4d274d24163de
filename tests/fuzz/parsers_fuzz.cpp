// libFuzzer target for what the Linux provider reads from /proc and for the
// name cut under the double-byte rule. The first byte picks the target; the rest is its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/double_byte.h"
#include "platform/linux/name_safety.h"
#include "platform/linux/page_out_policy.h"
#include "platform/linux/proc_text.h"

namespace {

void Check(bool holds) {
    if (!holds)
        std::abort();
}

void FuzzExeName(std::string_view input) {
    if (input.size() < 2)
        return;
    // Byte 0: the mode; byte 1: a lead-byte range of 0 to 15 bytes.
    DoubleBytes.on = (input[0] & 1) != 0;
    std::memset(DoubleBytes.leadBytes, 0, sizeof DoubleBytes.leadBytes);
    unsigned first = static_cast<unsigned char>(input[1]);
    for (unsigned b = first; b < first + (static_cast<unsigned char>(input[0]) >> 4) && b < 256; ++b)
        DoubleBytes.leadBytes[b] = true;
    std::string_view path = input.substr(2);
    std::string_view name = NameAfterLastSeparator(path, "\\:");
    // Always a suffix of the path, cut right after a delimiter.
    Check(name.size() <= path.size());
    Check(path.substr(path.size() - name.size()) == name);
    if (name.size() < path.size()) {
        char before = path[path.size() - name.size() - 1];
        Check(before == '\\' || before == ':');
    }
    if (!DoubleBytes.on)
        Check(name.find_first_of("\\:") == std::string_view::npos);
    for (std::size_t i = 0; i < path.size(); ++i)
        (void)IsTrailByte(path, i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 11) {
    case 0: {
        std::uint64_t size = 0, pages = 0;
        (void)ParseStatmPages(input, &size, &pages);
        break;
    }
    case 1: {
        std::uintptr_t start = 0, end = 0;
        if (ParseMapsRange(input, &start, &end))
            Check(start < end);
        break;
    }
    case 2: {
        ProcStat stat{};
        if (ParseStat(input, &stat))
            Check(stat.name.data() >= input.data() && stat.name.data() + stat.name.size() <= input.data() + input.size());
        break;
    }
    case 3: {
        char field[260];
        static const ControlCharset utf8 = ControlCharsetOf(true, false, false, nullptr);
        CopySafeName(input, field, sizeof field, utf8);
        std::size_t length = strnlen(field, sizeof field);
        Check(length < sizeof field && length <= (input.size() < 259 ? input.size() : 259));
        for (std::size_t i = 0; i < length; ++i) {
            auto c = static_cast<unsigned char>(field[i]);
            Check(c >= 0x20 && c != 0x7F);
            if (c == 0xC2 && i + 1 < length)
                Check(static_cast<unsigned char>(field[i + 1]) < 0x80 || static_cast<unsigned char>(field[i + 1]) > 0x9F);
        }
        break;
    }
    case 4: {
        // With swap every parsable range goes to the page-out, once; without
        // it, fewer (shared memory and devices no list names stay), and none
        // that swap would not send.
        static std::vector<iovec> pageOut, whereLazilyFreed, all, none;
        static const std::vector<KnownDevice> noDevices;
        SplitMappedRanges(input, false, noDevices, &pageOut, &whereLazilyFreed);
        SplitMappedRanges(input, true, noDevices, &all, &none);
        Check(none.empty() && pageOut.size() + whereLazilyFreed.size() <= all.size());
        for (const std::vector<iovec>* list : {&pageOut, &whereLazilyFreed}) {
            std::size_t next = 0;  // each list is in the order of the text, as `all` is
            for (const iovec& range : *list) {
                while (next < all.size() &&
                       (all[next].iov_base != range.iov_base || all[next].iov_len != range.iov_len))
                    ++next;
                Check(next < all.size());
                ++next;
            }
        }
        break;
    }
    case 5: {
        // As meminfo, vmstat and smaps_rollup at once: the policy never
        // asks for a rollup it has been given.
        std::uint64_t kb = 0;
        (void)ParseKilobyteField(input, "LazyFree:", &kb);
        AnonymousRanges system = AnonymousRangesOfSystem(input, input, 4096);
        Check(AnonymousVerdictOf(system, true, kb << 10, input) != AnonymousVerdict::AskRollup);
        break;
    }
    case 6: {
        // Smaps text, a line at a time: every range it calls unused is one
        // that a line of the text named whole.
        static std::vector<iovec> unused;
        UnusedRangeScan scan;
        for (std::string_view text = input; !text.empty();) {
            std::size_t end = text.find('\n');
            ScanSmapsLine(text.substr(0, end), &scan, &unused);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        FinishSmapsScan(&scan, &unused);
        for (const iovec& range : unused)
            Check(range.iov_len > 0 && input.find("-") != std::string_view::npos);
        unused.clear();
        break;
    }
    case 7: {
        // A status text: the groups kept never pass their bound.
        static OwnerRights rights;
        if (ParseOwnerRights(input, 4, &rights))
            Check(rights.groups.size() <= 4);
        break;
    }
    case 8: {
        // A mountinfo line: a type, where one is found, is a part of the line.
        std::uint32_t major = 0, minor = 0;
        std::string_view type;
        if (ParseMountDevice(input, &major, &minor, &type))
            Check(!type.empty() && type.data() >= input.data() && type.data() + type.size() <= input.data() + input.size());
        break;
    }
    case 9: {
        // A swaps line and a zram mm_stat: a name is a part of the line, and
        // no area has more in use than its size.
        SwapsLine swap;
        if (ParseSwapsLine(input, &swap))
            Check(!swap.name.empty() && swap.name.data() >= input.data() &&
                  swap.name.data() + swap.name.size() <= input.data() + input.size() && swap.usedKb <= swap.sizeKb);
        std::uint64_t stored = 0, compressed = 0, memory = 0;
        (void)ParseZramMmStat(input, &stored, &compressed, &memory);
        bool on = false;
        if (ParseSysfsFlag(input, &on))
            Check(input.starts_with(on ? "Y" : "N"));
        std::uint64_t total = 0;
        if (ParseSomeTotal(input, &total))
            Check(input.starts_with("some "));
        break;
    }
    default:
        FuzzExeName(input);
        break;
    }
    return 0;
}
