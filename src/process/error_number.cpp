/*
 * Turns a raw errno value into a checked index into a constant table of names and descriptions,
 * and builds message texts from the entry found. ErrorNumber::of is where a raw number is checked:
 * it folds whatever the table cannot name into entry 0, so the accessors can index without a check
 * of their own. last_error_number feeds it the calling thread's errno, while execvp passes it a
 * number saved earlier. The two text builders at the end take an ErrorNumber, never a raw int, and
 * read it through name() and description(). The table is constant, so there is no shared state to
 * lock.
 */
#include "error_number.hpp"

#include <array>
#include <cerrno>

namespace exec_handoff {

namespace {

// One table row. Both views point at string literals, which live as long as the library is loaded,
// so a view handed out by name() or description() outlives the ErrorNumber it came from.
struct ErrorNumberTexts {
  // Doubles as the marker for a gap: a row whose name equals that of row 0 is treated by
  // ErrorNumber::of as no known error. A real error must therefore never be given the name
  // "UnknownErrno".
  std::string_view name;
  std::string_view description;
};

// Indexed by number. The descriptions are the comments of the kernel's
// asm-generic errno-base.h and errno.h, not the C library's strerror
// wording, so messages read the same on every libc. Two comments are
// replaced by plainer words: ENOSYS ("Invalid system call number") and
// ECANCELED ("Operation Canceled").
constexpr std::array<ErrorNumberTexts, 134> texts = {{
    {"UnknownErrno", "Unknown errno"},                 // 0: no error
    {"EPERM", "Operation not permitted"},              // 1
    {"ENOENT", "No such file or directory"},           // 2
    {"ESRCH", "No such process"},                      // 3
    {"EINTR", "Interrupted system call"},              // 4
    {"EIO", "I/O error"},                              // 5
    {"ENXIO", "No such device or address"},            // 6
    {"E2BIG", "Argument list too long"},               // 7
    {"ENOEXEC", "Exec format error"},                  // 8
    {"EBADF", "Bad file number"},                      // 9
    {"ECHILD", "No child processes"},                  // 10
    {"EAGAIN", "Try again"},                           // 11
    {"ENOMEM", "Out of memory"},                       // 12
    {"EACCES", "Permission denied"},                   // 13
    {"EFAULT", "Bad address"},                         // 14
    {"ENOTBLK", "Block device required"},              // 15
    {"EBUSY", "Device or resource busy"},              // 16
    {"EEXIST", "File exists"},                         // 17
    {"EXDEV", "Cross-device link"},                    // 18
    {"ENODEV", "No such device"},                      // 19
    {"ENOTDIR", "Not a directory"},                    // 20
    {"EISDIR", "Is a directory"},                      // 21
    {"EINVAL", "Invalid argument"},                    // 22
    {"ENFILE", "File table overflow"},                 // 23
    {"EMFILE", "Too many open files"},                 // 24
    {"ENOTTY", "Not a typewriter"},                    // 25
    {"ETXTBSY", "Text file busy"},                     // 26
    {"EFBIG", "File too large"},                       // 27
    {"ENOSPC", "No space left on device"},             // 28
    {"ESPIPE", "Illegal seek"},                        // 29
    {"EROFS", "Read-only file system"},                // 30
    {"EMLINK", "Too many links"},                      // 31
    {"EPIPE", "Broken pipe"},                          // 32
    {"EDOM", "Math argument out of domain of func"},   // 33
    {"ERANGE", "Math result not representable"},       // 34
    {"EDEADLK", "Resource deadlock would occur"},      // 35
    {"ENAMETOOLONG", "File name too long"},            // 36
    {"ENOLCK", "No record locks available"},           // 37
    {"ENOSYS", "Function not implemented"},            // 38
    {"ENOTEMPTY", "Directory not empty"},              // 39
    {"ELOOP", "Too many symbolic links encountered"},  // 40
    {"UnknownErrno", "Unknown errno"},          // 41: not a Linux error number
    {"ENOMSG", "No message of desired type"},   // 42
    {"EIDRM", "Identifier removed"},            // 43
    {"ECHRNG", "Channel number out of range"},  // 44
    {"EL2NSYNC", "Level 2 not synchronized"},   // 45
    {"EL3HLT", "Level 3 halted"},               // 46
    {"EL3RST", "Level 3 reset"},                // 47
    {"ELNRNG", "Link number out of range"},     // 48
    {"EUNATCH", "Protocol driver not attached"},  // 49
    {"ENOCSI", "No CSI structure available"},     // 50
    {"EL2HLT", "Level 2 halted"},                 // 51
    {"EBADE", "Invalid exchange"},                // 52
    {"EBADR", "Invalid request descriptor"},      // 53
    {"EXFULL", "Exchange full"},                  // 54
    {"ENOANO", "No anode"},                       // 55
    {"EBADRQC", "Invalid request code"},          // 56
    {"EBADSLT", "Invalid slot"},                  // 57
#if defined(__powerpc__)
    // PowerPC's errno.h alone gives EDEADLOCK a number of its own; on every
    // other Linux CPU it is another name for EDEADLK (35).
    {"EDEADLOCK", "File locking deadlock error"},  // 58
#else
    {"UnknownErrno", "Unknown errno"},  // 58: not a Linux error number
#endif
    {"EBFONT", "Bad font file format"},                               // 59
    {"ENOSTR", "Device not a stream"},                                // 60
    {"ENODATA", "No data available"},                                 // 61
    {"ETIME", "Timer expired"},                                       // 62
    {"ENOSR", "Out of streams resources"},                            // 63
    {"ENONET", "Machine is not on the network"},                      // 64
    {"ENOPKG", "Package not installed"},                              // 65
    {"EREMOTE", "Object is remote"},                                  // 66
    {"ENOLINK", "Link has been severed"},                             // 67
    {"EADV", "Advertise error"},                                      // 68
    {"ESRMNT", "Srmount error"},                                      // 69
    {"ECOMM", "Communication error on send"},                         // 70
    {"EPROTO", "Protocol error"},                                     // 71
    {"EMULTIHOP", "Multihop attempted"},                              // 72
    {"EDOTDOT", "RFS specific error"},                                // 73
    {"EBADMSG", "Not a data message"},                                // 74
    {"EOVERFLOW", "Value too large for defined data type"},           // 75
    {"ENOTUNIQ", "Name not unique on network"},                       // 76
    {"EBADFD", "File descriptor in bad state"},                       // 77
    {"EREMCHG", "Remote address changed"},                            // 78
    {"ELIBACC", "Can not access a needed shared library"},            // 79
    {"ELIBBAD", "Accessing a corrupted shared library"},              // 80
    {"ELIBSCN", ".lib section in a.out corrupted"},                   // 81
    {"ELIBMAX", "Attempting to link in too many shared libraries"},   // 82
    {"ELIBEXEC", "Cannot exec a shared library directly"},            // 83
    {"EILSEQ", "Illegal byte sequence"},                              // 84
    {"ERESTART", "Interrupted system call should be restarted"},      // 85
    {"ESTRPIPE", "Streams pipe error"},                               // 86
    {"EUSERS", "Too many users"},                                     // 87
    {"ENOTSOCK", "Socket operation on non-socket"},                   // 88
    {"EDESTADDRREQ", "Destination address required"},                 // 89
    {"EMSGSIZE", "Message too long"},                                 // 90
    {"EPROTOTYPE", "Protocol wrong type for socket"},                 // 91
    {"ENOPROTOOPT", "Protocol not available"},                        // 92
    {"EPROTONOSUPPORT", "Protocol not supported"},                    // 93
    {"ESOCKTNOSUPPORT", "Socket type not supported"},                 // 94
    {"EOPNOTSUPP", "Operation not supported on transport endpoint"},  // 95
    {"EPFNOSUPPORT", "Protocol family not supported"},                // 96
    {"EAFNOSUPPORT", "Address family not supported by protocol"},     // 97
    {"EADDRINUSE", "Address already in use"},                         // 98
    {"EADDRNOTAVAIL", "Cannot assign requested address"},             // 99
    {"ENETDOWN", "Network is down"},                                  // 100
    {"ENETUNREACH", "Network is unreachable"},                        // 101
    {"ENETRESET", "Network dropped connection because of reset"},     // 102
    {"ECONNABORTED", "Software caused connection abort"},             // 103
    {"ECONNRESET", "Connection reset by peer"},                       // 104
    {"ENOBUFS", "No buffer space available"},                         // 105
    {"EISCONN", "Transport endpoint is already connected"},           // 106
    {"ENOTCONN", "Transport endpoint is not connected"},              // 107
    {"ESHUTDOWN", "Cannot send after transport endpoint shutdown"},   // 108
    {"ETOOMANYREFS", "Too many references: cannot splice"},           // 109
    {"ETIMEDOUT", "Connection timed out"},                            // 110
    {"ECONNREFUSED", "Connection refused"},                           // 111
    {"EHOSTDOWN", "Host is down"},                                    // 112
    {"EHOSTUNREACH", "No route to host"},                             // 113
    {"EALREADY", "Operation already in progress"},                    // 114
    {"EINPROGRESS", "Operation now in progress"},                     // 115
    {"ESTALE", "Stale file handle"},                                  // 116
    {"EUCLEAN", "Structure needs cleaning"},                          // 117
    {"ENOTNAM", "Not a XENIX named type file"},                       // 118
    {"ENAVAIL", "No XENIX semaphores available"},                     // 119
    {"EISNAM", "Is a named type file"},                               // 120
    {"EREMOTEIO", "Remote I/O error"},                                // 121
    {"EDQUOT", "Quota exceeded"},                                     // 122
    {"ENOMEDIUM", "No medium found"},                                 // 123
    {"EMEDIUMTYPE", "Wrong medium type"},                             // 124
    {"ECANCELED", "Operation canceled"},                              // 125
    {"ENOKEY", "Required key not available"},                         // 126
    {"EKEYEXPIRED", "Key has expired"},                               // 127
    {"EKEYREVOKED", "Key has been revoked"},                          // 128
    {"EKEYREJECTED", "Key was rejected by service"},                  // 129
    {"EOWNERDEAD", "Owner died"},                                     // 130
    {"ENOTRECOVERABLE", "State not recoverable"},                     // 131
    {"ERFKILL", "Operation not possible due to RF-kill"},             // 132
    {"EHWPOISON", "Memory page has hardware error"},                  // 133
}};

}  // namespace

// Maps any int to a value that is a valid index into the table, which is the invariant the
// accessors rely on. 2 stays 2 (ENOENT), while -1, 0, 41 and 134 all become 0 and so compare equal
// to each other.
ErrorNumber ErrorNumber::of(int number) noexcept {
  // The range tests must come first, since || stops at the first true one and the name lookup
  // after them indexes the array unchecked. The table has 134 rows, so 133 is the last number let
  // through to the lookup. The lookup then catches gaps inside the range by comparing the text of
  // the names: 41 is one everywhere, 58 only where the PowerPC row is not compiled in, so no
  // separate list of gaps has to be kept in step with the table.
  if (number <= 0 || static_cast<std::size_t>(number) >= texts.size() ||
      texts[static_cast<std::size_t>(number)].name == texts[catch_all].name) {
    // The original number is dropped here. A caller that needs it, for instance to report an errno
    // newer than the table, has to keep its own copy before calling.
    return ErrorNumber(catch_all);
  }
  // Reached only with a number from 1 to 133 whose row has a name of its own.
  return ErrorNumber(number);
}

// Needs no range check because the constructor is private and of() passes it only a valid index. A
// new way to construct an ErrorNumber would have to keep to that range.
std::string_view ErrorNumber::name() const noexcept {
  return texts[static_cast<std::size_t>(value_)].name;
}

// Same unchecked lookup as name(), resting on the same invariant. For the catch-all it gives
// "Unknown errno", so the result is never empty.
std::string_view ErrorNumber::description() const noexcept {
  return texts[static_cast<std::size_t>(value_)].description;
}

// errno is read as the argument, before of() runs, and of() only compares and indexes, with no
// allocation or system call. Where cleanup has to come between the failure and the message, as in
// execvp, the number is saved as an int first and given to ErrorNumber::of afterwards.
ErrorNumber last_error_number() noexcept { return ErrorNumber::of(errno); }

// For 13 this gives "EACCES: Permission denied", and for a number without a row "UnknownErrno:
// Unknown errno". Building the string may allocate and so may change errno, which no longer
// matters because the number is already captured.
std::string error_number_text(ErrorNumber number) {
  std::string text(number.name());
  text += ": ";
  text += number.description();
  return text;
}

// With "execvp" and 2 this gives "execvp failed with code ENOENT: No such file or directory". The
// call is free text placed at the front, not looked up anywhere: execvp also passes "stack for
// execvp" to tell a failure to set up the stack from a failed exec.
std::string system_call_reason(std::string_view call, ErrorNumber number) {
  // Copies the characters, so the view passed in has to stay valid only until this function
  // returns.
  std::string reason(call);
  reason += " failed with code ";
  // From here on the text is the same as that of error_number_text, appended piece by piece
  // instead of through a second temporary string. A change to the "name: description" form has to
  // be made in both functions to keep them alike.
  reason += number.name();
  reason += ": ";
  reason += number.description();
  return reason;
}

}  // namespace exec_handoff
