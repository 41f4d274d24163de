// What else reclaims memory on this host, read from /proc and /sys and
// never written: the swap areas, zswap, and the DAMON schemes that page
// out. Every file is opened read only; a run starts, stops and changes
// none of them.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/proc_files.h"
#include "platform/linux/proc_text.h"
#include "platform/linux/win32_base_linux.h"
#include "platform/process_api.h"

namespace {

constexpr char Kdamonds[] = "/sys/kernel/mm/damon/admin/kdamonds";
// No host runs more: a tree that lists more is read this far.
constexpr std::uint64_t MostListed = 64;

// A file of one value under `path`, read whole; empty where it cannot be.
struct SysfsValue {
    RecordBuffer record;
    std::string_view text;
};

bool ReadValue(const char* path, SysfsValue* value) { return ReadProcRecord(AT_FDCWD, path, value->record, &value->text) == 0; }

bool ReadNumberAt(const char* path, std::uint64_t* number) {
    SysfsValue value;
    return ReadValue(path, &value) && ParseSysfsNumber(value.text, number);
}

// A number, or a word, of the file `leaf` in `folder`.
bool ReadNumberIn(const char* folder, const char* leaf, std::uint64_t* number) {
    char path[224];
    std::snprintf(path, sizeof path, "%s/%s", folder, leaf);
    return ReadNumberAt(path, number);
}

bool WordInIs(const char* folder, const char* leaf, std::string_view word) {
    char path[224];
    std::snprintf(path, sizeof path, "%s/%s", folder, leaf);
    SysfsValue value;
    return ReadValue(path, &value) && SysfsWord(value.text) == word;
}

// "/dev/zram3" names zram device 3; its number, where it does.
bool ZramDeviceOf(std::string_view name, std::string_view* device) {
    constexpr std::string_view prefix = "/dev/zram";
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 4)
        return false;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return false;
    }
    *device = name.substr(5);
    return true;
}

void ReadZram(os::SwapArea* area) {
    std::string_view device;
    if (!ZramDeviceOf(area->name, &device))
        return;
    area->kind = os::SwapKind::Zram;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/block/%.*s/mm_stat", static_cast<int>(device.size()), device.data());
    SysfsValue value;
    std::uint64_t memory = 0;
    area->zramKnown = ReadValue(path, &value) &&
                      ParseZramMmStat(value.text, &area->storedBytes, &area->compressedBytes, &memory);
    // What it takes of memory in all, its own tables included.
    if (area->zramKnown)
        area->compressedBytes = memory > area->compressedBytes ? memory : area->compressedBytes;
}

bool ReadSwaps(os::Reclaimers* reclaimers) {
    std::string_view text;
    if (ReadProcFile(AT_FDCWD, "/proc/swaps", &text) != 0)
        return false;
    bool head = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        SwapsLine fields;
        if (head || line.empty() || !ParseSwapsLine(line, &fields)) {
            head = false;
            continue;
        }
        if (reclaimers->swapCount == os::MostSwapAreas || fields.name.size() >= sizeof os::SwapArea::name) {
            reclaimers->moreSwaps = true;
            continue;
        }
        os::SwapArea& area = reclaimers->swaps[reclaimers->swapCount++];
        std::memcpy(area.name, fields.name.data(), fields.name.size());
        area.kind = fields.type == "partition" ? os::SwapKind::Partition : os::SwapKind::File;
        area.sizeBytes = fields.sizeKb << 10;
        area.usedBytes = fields.usedKb << 10;
    }
    // The zram devices' own figures, once the list's buffer is done with.
    for (std::uint32_t i = 0; i < reclaimers->swapCount; ++i)
        ReadZram(&reclaimers->swaps[i]);
    return true;
}

void ReadZswap(os::Reclaimers* reclaimers) {
    SysfsValue value;
    if (!ReadValue("/sys/module/zswap/parameters/enabled", &value) || !ParseSysfsFlag(value.text, &reclaimers->zswapOn))
        return;
    RecordBuffer record;
    std::string_view meminfo;
    std::uint64_t storedKb = 0, compressedKb = 0;
    reclaimers->zswapKnown = ReadProcRecord(AT_FDCWD, "/proc/meminfo", record, &meminfo) == 0 &&
                             ParseKilobyteField(meminfo, "Zswapped:", &storedKb) &&
                             ParseKilobyteField(meminfo, "Zswap:", &compressedKb);
    reclaimers->zswapStoredBytes = storedKb << 10;
    reclaimers->zswapCompressedBytes = compressedKb << 10;
}

os::PageOutScheme* NextScheme(os::Reclaimers* reclaimers) {
    if (reclaimers->schemeCount == os::MostPageOutSchemes) {
        reclaimers->moreSchemes = true;
        return nullptr;
    }
    return &reclaimers->schemes[reclaimers->schemeCount++];
}

// The schemes of one context of a running kdamond that page out.
void ReadContextSchemes(const char* context, const os::PageOutScheme& base, os::Reclaimers* reclaimers) {
    std::uint64_t sampleUs = 0, aggregateUs = 0, schemes = 0;
    bool intervals = ReadNumberIn(context, "monitoring_attrs/intervals/sample_us", &sampleUs);
    intervals = ReadNumberIn(context, "monitoring_attrs/intervals/aggr_us", &aggregateUs) && intervals && sampleUs != 0;
    if (!ReadNumberIn(context, "schemes/nr_schemes", &schemes))
        return;
    for (std::uint64_t s = 0; s < schemes && s < MostListed; ++s) {
        char folder[160];
        std::snprintf(folder, sizeof folder, "%s/schemes/%u", context, static_cast<unsigned>(s));
        if (!WordInIs(folder, "action", "pageout"))
            continue;
        os::PageOutScheme* scheme = NextScheme(reclaimers);
        if (scheme == nullptr)
            return;
        *scheme = base;
        scheme->scheme = static_cast<std::uint32_t>(s);
        std::uint64_t ageIntervals = 0;
        if (intervals && ReadNumberIn(folder, "access_pattern/age/min", &ageIntervals))
            scheme->minAgeMs = ageIntervals * (aggregateUs / 1000);
        scheme->accessesKnown = intervals && ReadNumberIn(folder, "access_pattern/nr_accesses/max", &scheme->mostAccesses);
        scheme->samples = intervals ? aggregateUs / sampleUs : 0;
        ReadNumberIn(folder, "quotas/bytes", &scheme->quotaBytes);
        ReadNumberIn(folder, "quotas/ms", &scheme->quotaMs);
        ReadNumberIn(folder, "quotas/reset_interval_ms", &scheme->resetMs);
    }
}

void ReadDamonSchemes(os::Reclaimers* reclaimers) {
    std::uint64_t kdamonds = 0;
    if (!ReadNumberIn(Kdamonds, "nr_kdamonds", &kdamonds))
        return;
    for (std::uint64_t k = 0; k < kdamonds && k < MostListed; ++k) {
        char kdamond[96];
        std::snprintf(kdamond, sizeof kdamond, "%s/%u", Kdamonds, static_cast<unsigned>(k));
        if (!WordInIs(kdamond, "state", "on"))
            continue;
        os::PageOutScheme base;
        base.kdamond = static_cast<std::uint32_t>(k);
        std::uint64_t pid = 0, contexts = 0;
        if (ReadNumberIn(kdamond, "pid", &pid))
            base.kdamondPid = static_cast<DWORD>(pid);
        if (!ReadNumberIn(kdamond, "contexts/nr_contexts", &contexts))
            continue;
        for (std::uint64_t c = 0; c < contexts && c < MostListed; ++c) {
            char context[128];
            std::snprintf(context, sizeof context, "%s/contexts/%u", kdamond, static_cast<unsigned>(c));
            base.context = static_cast<std::uint32_t>(c);
            char path[160];
            std::snprintf(path, sizeof path, "%s/operations", context);
            SysfsValue operations;
            std::string_view word = ReadValue(path, &operations) ? SysfsWord(operations.text) : std::string_view{};
            std::memset(base.operations, 0, sizeof base.operations);
            std::memcpy(base.operations, word.data(), word.size() < sizeof base.operations ? word.size() : 0);
            ReadContextSchemes(context, base, reclaimers);
        }
    }
}

// The kernel's own DAMON-based reclaim, a module with a kdamond of its own
// that the sysfs tree does not list.
void ReadDamonReclaim(os::Reclaimers* reclaimers) {
    constexpr char parameters[] = "/sys/module/damon_reclaim/parameters";
    char path[96];
    SysfsValue value;
    bool on = false;
    std::snprintf(path, sizeof path, "%s/enabled", parameters);
    if (!ReadValue(path, &value) || !ParseSysfsFlag(value.text, &on) || !on)
        return;
    os::PageOutScheme* scheme = NextScheme(reclaimers);
    if (scheme == nullptr)
        return;
    scheme->source = os::SchemeSource::DamonReclaim;
    std::uint64_t pid = 0, minAgeUs = 0;
    if (ReadNumberIn(parameters, "kdamond_pid", &pid))
        scheme->kdamondPid = static_cast<DWORD>(pid);
    if (ReadNumberIn(parameters, "min_age", &minAgeUs))
        scheme->minAgeMs = minAgeUs / 1000;
    ReadNumberIn(parameters, "quota_sz", &scheme->quotaBytes);
    ReadNumberIn(parameters, "quota_ms", &scheme->quotaMs);
    ReadNumberIn(parameters, "quota_reset_interval_ms", &scheme->resetMs);
}

}  // namespace

namespace os {

BOOL GetReclaimers(Reclaimers* reclaimers) {
    if (reclaimers == nullptr)
        return FALSE;
    *reclaimers = Reclaimers{};
    if (!ReadSwaps(reclaimers)) {
        SetLastErrorOfErrno(ENOENT);
        return FALSE;
    }
    ReadZswap(reclaimers);
    ReadDamonSchemes(reclaimers);
    ReadDamonReclaim(reclaimers);
    return TRUE;
}

}  // namespace os
