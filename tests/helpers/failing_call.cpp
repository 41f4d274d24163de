// Preloaded into the program: makes one call of one of the calls that take
// on a process owner's rights fail, as the system might refuse it.
// FAIL_CALL=NAME:N fails the N-th call (1 for the first) of setgroups,
// setfsuid or capset; setfsuid asked only for the current id (-1) is not
// counted, and a failed one leaves the id as it was.
#include <dlfcn.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

long Counts[3];

bool FailsNow(int which, const char* name) {
    const char* rule = std::getenv("FAIL_CALL");
    std::size_t length = std::strlen(name);
    if (rule == nullptr || std::strncmp(rule, name, length) != 0 || rule[length] != ':')
        return false;
    if (++Counts[which] != std::atol(rule + length + 1))
        return false;
    errno = EPERM;
    return true;
}

template <typename T>
T Next(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int setgroups(size_t size, const gid_t* list) {
    if (FailsNow(0, "setgroups"))
        return -1;
    return Next<int (*)(size_t, const gid_t*)>("setgroups")(size, list);
}

int setfsuid(uid_t id) {
    auto real = Next<int (*)(uid_t)>("setfsuid");
    if (id != static_cast<uid_t>(-1) && FailsNow(1, "setfsuid"))
        return real(static_cast<uid_t>(-1));
    return real(id);
}

long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long a[6];
    for (long& value : a)
        value = va_arg(list, long);
    va_end(list);
    if (number == SYS_capset && FailsNow(2, "capset"))
        return -1;
    return Next<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
}
