#include "platform/linux/owner_rights.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// The capabilities that override a file's owner and mode.
constexpr std::uint64_t FileOverrides =
    (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_FOWNER);

struct Capabilities {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

bool ReadCapabilities(Capabilities* caps, int pid = 0) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, pid};
    return syscall(SYS_capget, &header, caps->data) == 0;
}

bool WriteCapabilities(const Capabilities& caps) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, caps.data) == 0;
}

std::uint64_t Effective(const Capabilities& caps) {
    return caps.data[0].effective | (static_cast<std::uint64_t>(caps.data[1].effective) << 32);
}

void SetEffective(Capabilities* caps, std::uint64_t effective) {
    caps->data[0].effective = static_cast<std::uint32_t>(effective);
    caps->data[1].effective = static_cast<std::uint32_t>(effective >> 32);
}

// The caller's own rights while an owner's are taken on.
struct OwnRights {
    uid_t fsuid;
    gid_t fsgid;
    std::vector<gid_t> groups;
    Capabilities caps;
};
// The caller's own rights, read once: they change only here, and are
// always given back as they were; whether an owner's are taken on now; and
// whether giving them back ever failed, after which none are taken on again.
struct RightsState {
    OwnRights own;
    bool ownKnown = false;
    bool taken = false;
    bool broken = false;
};
RightsState Rights;

// setfsuid and setfsgid answer the previous id whether or not they took the
// new one: asking again with an invalid id tells.
bool SetFileSystemUser(uid_t id) {
    setfsuid(id);
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == id;
}

bool SetFileSystemGroup(gid_t id) {
    setfsgid(id);
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == id;
}

bool SameGroups(const std::vector<gid_t>& ours, const std::vector<std::uint32_t>& theirs) {
    if (ours.size() != theirs.size())
        return false;
    for (std::uint32_t group : theirs) {
        bool found = false;
        for (gid_t own : ours)
            found = found || own == group;
        if (!found)
            return false;
    }
    return true;
}

bool ReadOwnRights() {
    if (Rights.ownKnown)
        return true;
    Rights.own.fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    Rights.own.fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    int count = getgroups(0, nullptr);
    if (count < 0)
        return false;
    Rights.own.groups.resize(static_cast<std::size_t>(count));
    count = getgroups(count, Rights.own.groups.data());
    if (count < 0)
        return false;
    Rights.own.groups.resize(static_cast<std::size_t>(count));
    Rights.ownKnown = ReadCapabilities(&Rights.own.caps);
    return Rights.ownKnown;
}

}  // namespace

bool ReadEffectiveCapabilities(unsigned pid, std::uint64_t* effective) {
    Capabilities caps{};
    if (pid == 0 || !ReadCapabilities(&caps, static_cast<int>(pid)))
        return false;
    *effective = Effective(caps);
    return true;
}

bool BothOverrideFileOwners(std::uint64_t ownerEffective) {
    constexpr std::uint64_t FileOwner = 1ull << CAP_FOWNER;
    return (ownerEffective & FileOwner) != 0 && ReadOwnRights() && (Effective(Rights.own.caps) & FileOwner) != 0;
}

bool TakeOnOwnerRights(const OwnerRights& owner) {
    if (Rights.broken || Rights.taken || !ReadOwnRights())
        return false;
    std::uint64_t effective = Effective(Rights.own.caps);
    std::uint64_t wanted = (effective & ~FileOverrides) | (effective & FileOverrides & owner.capEffective);
    // Where the caller is the owner already, nothing changes.
    const OwnRights& own = Rights.own;
    if (own.fsuid == owner.fsuid && own.fsgid == owner.fsgid && SameGroups(own.groups, owner.groups) &&
        wanted == effective)
        return true;
    // Everything that can fail to be allocated comes before the rights are
    // marked as taken, so that a failed allocation leaves them as they were.
    std::vector<gid_t> groups(owner.groups.begin(), owner.groups.end());
    Rights.taken = true;
    Capabilities caps = Rights.own.caps;
    SetEffective(&caps, wanted);
    // The ids first, while the caller still holds the rights to set them;
    // changing the file-system user may change the effective set, which
    // is set last.
    if (setgroups(groups.size(), groups.data()) != 0 || !SetFileSystemGroup(owner.fsgid) ||
        !SetFileSystemUser(owner.fsuid) || !WriteCapabilities(caps)) {
        GiveBackOwnerRights();
        return false;
    }
    return true;
}

bool GiveBackOwnerRights() {
    if (!Rights.taken)
        return !Rights.broken;
    Rights.taken = false;
    // The capabilities first: setting the ids back needs the caller's own.
    const OwnRights& own = Rights.own;
    bool restored = WriteCapabilities(own.caps) && SetFileSystemUser(own.fsuid) && SetFileSystemGroup(own.fsgid) &&
                    setgroups(own.groups.size(), own.groups.data()) == 0 && WriteCapabilities(own.caps);
    Rights.broken = Rights.broken || !restored;
    return restored;
}
