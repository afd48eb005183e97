// The C++ runtime linked statically into the library allocates its
// emergency exception pool (about 71 KiB) when the library is loaded and
// never frees it. The host unloads the library when the last environment
// that loaded it ends (a worker that was its only user) and maps it afresh
// at the next load, so without this every such cycle would leak one pool.
// With a shared runtime the pool belongs to the process and is left alone.
#ifdef EXEC_HANDOFF_STATIC_RUNTIME

namespace __gnu_cxx {
// libstdc++'s own hook (eh_alloc.cc), declared in none of its headers.
void __freeres();
}  // namespace __gnu_cxx

namespace {

[[gnu::destructor]] void free_runtime_pool() { __gnu_cxx::__freeres(); }

}  // namespace

#endif
