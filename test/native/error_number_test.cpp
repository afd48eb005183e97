/*
 * Compares the ErrorNumber table with the errno definitions in the installed kernel headers, then
 * checks its text form and the reading of errno. The headers are parsed into a map from number to
 * name and comment, and the comparison walks a range wider than that map, so gaps are checked as
 * well as known numbers. The other tests use fixed expectations and need no headers.
 */
#include "../../src/process/error_number.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace exec_handoff {
namespace {

struct KernelEntry {
  std::string name;
  std::string comment;
};

// #define EPERM 1 /* Operation not permitted */
std::map<int, KernelEntry> read_kernel_headers(bool& found) {
  std::map<int, KernelEntry> entries;
  // Only lines with a decimal number and a comment match, so an alias such as EWOULDBLOCK, defined
  // as EAGAIN, adds no entry.
  const std::regex line_pattern(
      R"(#define\s+(E\w+)\s+(\d+)\s*/\*\s*(.*?)\s*\*/)");
  found = true;
  for (const char* path : {"/usr/include/asm-generic/errno-base.h",
                           "/usr/include/asm-generic/errno.h"}) {
    std::ifstream header(path);
    if (!header) {
      // One missing header discards everything, since half a table would make valid numbers look
      // unknown.
      found = false;
      return {};
    }
    std::string line;
    std::smatch match;
    while (std::getline(header, line)) {
      if (std::regex_search(line, match, line_pattern)) {
        entries[std::stoi(match[2])] = {match[1], match[3]};
      }
    }
  }
  return entries;
}

TEST(ErrorNumber, MatchesTheKernelHeadersForEveryNumber) {
  bool found = false;
  const auto kernel = read_kernel_headers(found);
  if (!found) {
    GTEST_SKIP() << "asm-generic errno headers are not installed here "
                    "(linux-libc-dev); the table cannot be compared";
  }
  // The numbers 1 to 133 without 41 and 58 make 131. If the pattern missed a line, the loop below
  // would wrongly expect the catch-all for that number.
  ASSERT_EQ(kernel.size(), 131u);
  for (int number = -2; number <= 140; ++number) {
    SCOPED_TRACE(number);
    const ErrorNumber error = ErrorNumber::of(number);
    const auto entry = kernel.find(number);
    if (entry == kernel.end()) {
      EXPECT_EQ(error.value(), ErrorNumber::catch_all);
      EXPECT_EQ(error.name(), "UnknownErrno");
      EXPECT_EQ(error.description(), "Unknown errno");
      continue;
    }
    EXPECT_EQ(error.value(), number);
    EXPECT_EQ(error.name(), entry->second.name);
    // The wording for these two numbers is fixed here and not taken from the header comment.
    if (number == ENOSYS) {
      EXPECT_EQ(error.description(), "Function not implemented");
    } else if (number == ECANCELED) {
      EXPECT_EQ(error.description(), "Operation canceled");
    } else {
      EXPECT_EQ(error.description(), entry->second.comment);
    }
  }
}

TEST(ErrorNumber, TextIsNameColonDescription) {
  const struct {
    int number;
    const char* text;
  } rows[] = {
      {ENOENT, "ENOENT: No such file or directory"},
      {EBADF, "EBADF: Bad file number"},
      {ENOTTY, "ENOTTY: Not a typewriter"},
      {EACCES, "EACCES: Permission denied"},
      {ELIBBAD, "ELIBBAD: Accessing a corrupted shared library"},
      {133, "EHWPOISON: Memory page has hardware error"},
      {0, "UnknownErrno: Unknown errno"},
      {41, "UnknownErrno: Unknown errno"},
      {58, "UnknownErrno: Unknown errno"},
      {134, "UnknownErrno: Unknown errno"},
      {-5, "UnknownErrno: Unknown errno"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(error_number_text(ErrorNumber::of(row.number)), row.text);
  }
}

TEST(ErrorNumber, LastErrorNumberReadsThisThreadsErrno) {
  // Set directly before the read, because a library call in between may change errno.
  errno = EMFILE;
  EXPECT_EQ(last_error_number(), ErrorNumber::of(EMFILE));
  errno = 0;
  EXPECT_EQ(last_error_number().value(), ErrorNumber::catch_all);
}

}  // namespace
}  // namespace exec_handoff
