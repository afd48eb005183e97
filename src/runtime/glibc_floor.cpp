// Keeps the shipped library loadable on glibc 2.28, the oldest C library the
// supported Node releases run on, although it is linked against a newer one.
// Only the prebuilt links this file: a build from source runs where it was
// built, links the C++ runtime dynamically and needs none of it (nor could
// it compile it against musl or a glibc before 2.35, which lack
// struct dl_find_object).
//
// The library carries its own copy of libstdc++ and of GCC's unwinder
// (-static-libstdc++ -static-libgcc). Those archives were compiled against
// the build machine's glibc, and four of their references would bind to
// symbol versions that an older glibc does not have; the dynamic loader would
// then refuse the whole library ("version `GLIBC_2.35' not found"). Each name
// below is defined here, hidden: the static linker satisfies the archives'
// references with these definitions before it looks at libc.so.6, so the
// library asks the host for old versions only. The version script keeps all
// of them out of the dynamic symbol table.
//
// std::random_device (arc4random, getentropy) is not here: nothing uses it,
// and --gc-sections drops the code that would ask for it.

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdint>

// The pthread entry points at the base version of the architecture: the
// version every glibc for it has had (x86-64 started at 2.2.5, arm64 and
// ppc64le at 2.17, 32-bit ARM's hard-float ABI at 2.4, s390x at 2.2). From
// glibc 2.34 on libc.so.6 still defines them under it, for old programs;
// before 2.34 libpthread.so.0 does, and Node always links libpthread there.
#if defined(__x86_64__)
#define EXEC_HANDOFF_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define EXEC_HANDOFF_GLIBC_BASE "GLIBC_2.17"
#elif defined(__arm__)
#define EXEC_HANDOFF_GLIBC_BASE "GLIBC_2.4"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define EXEC_HANDOFF_GLIBC_BASE "GLIBC_2.17"
#elif defined(__s390x__)
#define EXEC_HANDOFF_GLIBC_BASE "GLIBC_2.2"
#else
#error "the glibc base symbol version of this architecture is not known"
#endif

extern "C" int exec_handoff_pthread_once_base(pthread_once_t*,
                                              void (*)()) noexcept;
extern "C" int exec_handoff_pthread_key_create_base(pthread_key_t*,
                                                    void (*)(void*)) noexcept;
__asm__(
    ".symver exec_handoff_pthread_once_base, "
    "pthread_once@" EXEC_HANDOFF_GLIBC_BASE);
__asm__(
    ".symver exec_handoff_pthread_key_create_base, "
    "__pthread_key_create@" EXEC_HANDOFF_GLIBC_BASE);

namespace {

struct FindObject {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

// Called with the loader's lock held, once per loaded object, until it
// returns nonzero.
int find_object_in(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<FindObject*>(data);
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  bool contains = false;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t end = start + segment.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (search.address >= start && search.address < end) contains = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  if (!contains) return 0;
  *search.result = dl_find_object{};
  search.result->dlfo_map_start = reinterpret_cast<void*>(low);
  search.result->dlfo_map_end = reinterpret_cast<void*>(high);
  search.result->dlfo_eh_frame = eh_frame;
  search.found = true;
  return 1;
}

}  // namespace

extern "C" {

// glibc 2.32. libstdc++ drops to non-atomic reference counts and guards while
// this is nonzero; zero means "threads may exist", which is always correct
// and is the only truth in a Node process anyway.
[[gnu::visibility("hidden")]] char __libc_single_threaded = 0;

// glibc 2.34 moved both into libc.so.6 under a new default version.
// gthr-posix.h takes a non-null __pthread_key_create as "threads are in use"
// and the unwinder initialises its tables once through pthread_once.
// No noexcept: <pthread.h> declares pthread_once without one (it is a
// cancellation point), and clang holds the definition to that declaration.
[[gnu::visibility("hidden")]] int pthread_once(pthread_once_t* control,
                                               void (*routine)()) {
  return exec_handoff_pthread_once_base(control, routine);
}
[[gnu::visibility("hidden")]] int __pthread_key_create(
    pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return exec_handoff_pthread_key_create_base(key, destructor);
}

// glibc 2.35. GCC 12's unwinder, built against a glibc that has it, looks up
// the unwind tables of the object holding a return address with this alone
// and no fallback. The same answer comes from dl_iterate_phdr, which is how
// the unwinder worked before: slower (it takes the loader's lock), and only
// ever reached while a C++ exception is unwinding, which in this library
// means exhausted memory on the way to `die`. The link map is left null: the
// unwinder reads only the bounds and the PT_GNU_EH_FRAME address.
[[gnu::visibility("hidden")]] int _dl_find_object(
    void* address, dl_find_object* result) noexcept {
  FindObject search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(find_object_in, &search);
  return search.found ? 0 : -1;
}

}  // extern "C"
