// The program the exec tests hand the process to. It prints one JSON object
// on descriptor 1 (or on the descriptor named by EXEC_PROBE_OUT, for tests
// whose stdout is not kept): its pid, its argument vector and its open
// descriptors with their targets.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", *p);
      out += escape;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = "{\"pid\":" + std::to_string(getpid()) +
                    ",\"argc\":" + std::to_string(argc) + ",\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ',';
    out += json_string(argv[i]);
  }
  out += "],\"fds\":{";
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    bool first = true;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd == own) continue;
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      target[length > 0 ? length : 0] = '\0';
      if (!first) out += ',';
      first = false;
      out += json_string(entry->d_name) + ":" + json_string(target);
    }
    closedir(dir);
  }
  out += "}}\n";
  int fd = STDOUT_FILENO;
  if (const char* chosen = std::getenv("EXEC_PROBE_OUT")) fd = std::atoi(chosen);
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written <= 0) return 2;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}
