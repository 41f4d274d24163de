// Preloaded into the program: the allocation number FAIL_ALLOCATION (1 for
// the first) counted from the start of main, fails, as when memory runs out
// there; every other one is the C library's own. Only allocations from main
// on are counted, so that the number means the same in every run.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

bool Counting = false;
long Count = 0;
long FailAt = 0;

bool FailsNow() {
    if (!Counting)
        return false;
    if (++Count != FailAt)
        return false;
    errno = ENOMEM;
    return true;
}

using Main = int (*)(int, char**, char**);
Main RealMain = nullptr;

int CountingMain(int argc, char** argv, char** env) {
    const char* at = std::getenv("FAIL_ALLOCATION");
    FailAt = at != nullptr ? std::strtol(at, nullptr, 10) : 0;
    Counting = true;
    return RealMain(argc, argv, env);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return FailsNow() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return FailsNow() ? nullptr : __libc_calloc(count, size); }
void* realloc(void* memory, std::size_t size) { return FailsNow() ? nullptr : __libc_realloc(memory, size); }
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return FailsNow() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    if (FailsNow())
        return ENOMEM;
    *memory = __libc_memalign(alignment, size);
    return *memory != nullptr ? 0 : ENOMEM;
}

using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
    RealMain = main;
    auto real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return real(CountingMain, argc, argv, init, fini, rtld_fini, stack_end);
}
}
