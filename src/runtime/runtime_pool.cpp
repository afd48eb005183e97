// The C++ runtime linked statically into the library allocates its
// emergency exception pool (about 71 KiB) when the library is loaded and
// never frees it. The host unloads the library when the last environment
// that loaded it ends (a worker that was its only user) and maps it afresh
// at the next load, so without this every such cycle would leak one pool.
// With a shared runtime the pool belongs to the process and is left alone.
#ifdef EXEC_HANDOFF_STATIC_RUNTIME

// libstdc++'s own hook (eh_alloc.cc), declared in none of its headers, so
// its reserved names are spelled out here.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
namespace __gnu_cxx {
void __freeres();
}  // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

[[gnu::destructor]] void free_runtime_pool() { __gnu_cxx::__freeres(); }

}  // namespace

#endif
