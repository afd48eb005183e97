// The stand-ins of src/runtime/glibc_floor.cpp against glibc's own answers.
// This binary links the stand-ins, so the plain names below are theirs; the
// host's versions are reached through the dynamic symbol table.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

// glibc exports it but declares it in no public header.
extern "C" int __pthread_key_create(pthread_key_t*, void (*)(void*)) noexcept;

namespace {

using FindObject = int (*)(void*, dl_find_object*);

FindObject glibc_find_object() {
  return reinterpret_cast<FindObject>(dlsym(RTLD_DEFAULT, "_dl_find_object"));
}

int in_this_program() { return 1; }

TEST(GlibcFloor, FindObjectAgreesWithGlibc) {
  const FindObject glibc = glibc_find_object();
  ASSERT_NE(glibc, nullptr);
  ASSERT_NE(glibc, &_dl_find_object);
  struct Row {
    const char* label;
    void* address;
  } rows[] = {
      {"this program's code", reinterpret_cast<void*>(&in_this_program)},
      {"libc's code", dlsym(RTLD_DEFAULT, "abort")},
      {"libstdc++'s code", dlsym(RTLD_DEFAULT, "_ZNSt9exceptionD1Ev")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_NE(row.address, nullptr);
    dl_find_object ours{};
    dl_find_object theirs{};
    ASSERT_EQ(_dl_find_object(row.address, &ours), 0);
    ASSERT_EQ(glibc(row.address, &theirs), 0);
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame);
    // glibc reports whole pages; the segments it rounds lie inside.
    const auto at = reinterpret_cast<std::uintptr_t>(row.address);
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(theirs.dlfo_map_start),
              reinterpret_cast<std::uintptr_t>(ours.dlfo_map_start));
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(ours.dlfo_map_start), at);
    EXPECT_LT(at, reinterpret_cast<std::uintptr_t>(ours.dlfo_map_end));
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(ours.dlfo_map_end),
              reinterpret_cast<std::uintptr_t>(theirs.dlfo_map_end));
  }
}

TEST(GlibcFloor, FindObjectRefusesAnAddressNoObjectHolds) {
  dl_find_object result{};
  void* nowhere = reinterpret_cast<void*>(std::uintptr_t{16});
  EXPECT_EQ(glibc_find_object()(nowhere, &result), -1);
  EXPECT_EQ(_dl_find_object(nowhere, &result), -1);
}

pthread_once_t once = PTHREAD_ONCE_INIT;
int once_runs = 0;

TEST(GlibcFloor, PthreadStandInsReachTheRealFunctions) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(pthread_once(&once, [] { ++once_runs; }), 0);
  EXPECT_EQ(once_runs, 1);

  pthread_key_t key;
  ASSERT_EQ(__pthread_key_create(&key, nullptr), 0);
  int value = 42;
  ASSERT_EQ(pthread_setspecific(key, &value), 0);
  EXPECT_EQ(pthread_getspecific(key), &value);
  EXPECT_EQ(pthread_key_delete(key), 0);
}

}  // namespace
