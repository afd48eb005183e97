// The program the exec tests hand the process to. It prints one JSON object
// describing what it inherited from the process image it replaced:
//   pid, ppid, pgrp, sid, argc, argv, env (in order), cwd, umask,
//   credentials, nice, cpus, noNewPrivs, parentDeathSignal, timers,
//   limits (every resource, soft and hard), signals (every signal from 1 to
//   SIGRTMAX: default, ignored or handled), mask and pending (signal numbers),
//   fds (each open descriptor's target, by number) and descriptors (each
//   open descriptor's target, status flags, O_NONBLOCK, close-on-exec, the
//   lower-numbered descriptor it shares its open file description with, if
//   any, and, on a terminal, its modes, window size, foreground group and
//   session).
// The object goes to descriptor 1, to the descriptor named by EXEC_PROBE_OUT
// (for tests whose stdout is not kept), or to a new file at the path named by
// EXEC_PROBE_REPORT (for tests whose stdout is a terminal or must stay
// untouched). Only Linux and POSIX calls, so it builds for any Linux target.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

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

std::string json_string(const std::string& text) {
  return json_string(text.c_str());
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

// Builds one JSON object member by member; members come out in the order
// they are added.
class Object {
 public:
  Object& add(const std::string& key, const std::string& json) {
    if (!body_.empty()) body_ += ',';
    body_ += json_string(key) + ":" + json;
    return *this;
  }
  Object& add(const std::string& key, long long value) {
    return add(key, std::to_string(value));
  }
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "]";
}

std::string octal(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "0%lo", value);
  return json_string(text);
}

// A resource limit as text, since an unlimited one does not fit a JSON
// number exactly.
std::string limit_text(rlim_t value) {
  if (value == RLIM_INFINITY) return json_string("unlimited");
  return json_string(std::to_string(static_cast<unsigned long long>(value)));
}

// The kernel's own view of the signal sets, for every signal number including
// those the C library keeps for itself (its sigaction refuses them).
std::map<std::string, std::uint64_t> signal_sets() {
  std::map<std::string, std::uint64_t> sets;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const auto colon = line.find(':');
    const bool signal_line =
        line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd", 0) == 0;
    if (colon == std::string::npos || !signal_line) continue;
    const std::string value = line.substr(colon + 1);
    if (value.find('/') != std::string::npos) continue;  // SigQ: a count
    sets[line.substr(0, colon)] = std::strtoull(value.c_str(), nullptr, 16);
  }
  return sets;
}

bool has_signal(std::uint64_t set, int signal) {
  return signal <= 64 && ((set >> (signal - 1)) & 1U) != 0;
}

std::string signal_list(std::uint64_t set) {
  std::vector<std::string> numbers;
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (has_signal(set, signal)) numbers.push_back(std::to_string(signal));
  }
  return json_array(numbers);
}

std::string signal_dispositions(std::uint64_t ignored, std::uint64_t caught) {
  Object out;
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    const char* disposition = has_signal(ignored, signal)  ? "ignored"
                              : has_signal(caught, signal) ? "handled"
                                                           : "default";
    out.add(std::to_string(signal), json_string(disposition));
  }
  return out.str();
}

std::string resource_limits() {
  static constexpr std::array<std::pair<const char*, int>, 16> kResources{{
      {"CPU", RLIMIT_CPU},
      {"FSIZE", RLIMIT_FSIZE},
      {"DATA", RLIMIT_DATA},
      {"STACK", RLIMIT_STACK},
      {"CORE", RLIMIT_CORE},
      {"RSS", RLIMIT_RSS},
      {"NPROC", RLIMIT_NPROC},
      {"NOFILE", RLIMIT_NOFILE},
      {"MEMLOCK", RLIMIT_MEMLOCK},
      {"AS", RLIMIT_AS},
      {"LOCKS", RLIMIT_LOCKS},
      {"SIGPENDING", RLIMIT_SIGPENDING},
      {"MSGQUEUE", RLIMIT_MSGQUEUE},
      {"NICE", RLIMIT_NICE},
      {"RTPRIO", RLIMIT_RTPRIO},
      {"RTTIME", RLIMIT_RTTIME},
  }};
  Object out;
  for (const auto& [name, resource] : kResources) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) {
      out.add(name, json_string(std::strerror(errno)));
      continue;
    }
    out.add(name, Object()
                      .add("soft", limit_text(limit.rlim_cur))
                      .add("hard", limit_text(limit.rlim_max))
                      .str());
  }
  return out.str();
}

std::string credentials() {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  std::vector<std::string> group_numbers;
  for (int i = 0; i < count; ++i) {
    group_numbers.push_back(
        std::to_string(groups[static_cast<std::size_t>(i)]));
  }
  return Object()
      .add("uid", json_array({std::to_string(ruid), std::to_string(euid),
                              std::to_string(suid)}))
      .add("gid", json_array({std::to_string(rgid), std::to_string(egid),
                              std::to_string(sgid)}))
      .add("groups", json_array(group_numbers))
      .str();
}

std::string cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return json_string(std::strerror(errno));
  }
  std::vector<std::string> numbers;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) numbers.push_back(std::to_string(cpu));
  }
  return json_array(numbers);
}

// Interval timers survive an exec; only whether one is armed is comparable
// between runs.
std::string timers() {
  Object out;
  for (const auto& [name, which] :
       {std::pair{"real", ITIMER_REAL}, std::pair{"virtual", ITIMER_VIRTUAL},
        std::pair{"profiling", ITIMER_PROF}}) {
    itimerval value{};
    getitimer(which, &value);
    const bool armed =
        value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0;
    out.add(name, json_bool(armed));
  }
  return out.str();
}

std::string terminal_state(int fd) {
  termios modes{};
  if (tcgetattr(fd, &modes) != 0) return json_string(std::strerror(errno));
  std::vector<std::string> control;
  for (const cc_t c : modes.c_cc) control.push_back(std::to_string(c));
  Object out;
  out.add("iflag", octal(modes.c_iflag))
      .add("oflag", octal(modes.c_oflag))
      .add("cflag", octal(modes.c_cflag))
      .add("lflag", octal(modes.c_lflag))
      .add("cc", json_array(control))
      .add("ispeed", static_cast<long long>(cfgetispeed(&modes)))
      .add("ospeed", static_cast<long long>(cfgetospeed(&modes)));
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0) {
    out.add("rows", size.ws_row)
        .add("cols", size.ws_col)
        .add("xpixel", size.ws_xpixel)
        .add("ypixel", size.ws_ypixel);
  }
  out.add("foregroundGroup", static_cast<long long>(tcgetpgrp(fd)))
      .add("session", static_cast<long long>(tcgetsid(fd)));
  return out.str();
}

std::string link_target(const std::string& fd_name) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + fd_name;
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  target[length > 0 ? length : 0] = '\0';
  return target;
}

// Every open descriptor but the one reading the directory, in the order the
// kernel lists them (ascending).
std::vector<std::pair<int, std::string>> open_descriptors() {
  std::vector<std::pair<int, std::string>> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    found.emplace_back(fd, link_target(entry->d_name));
  }
  closedir(dir);
  return found;
}

// The lowest descriptor below `fd` on the same open file description (one
// dup'ed from the other, or inherited so), or -1: kcmp compares the kernel's
// file objects themselves.
long shared_with(int fd, const std::vector<std::pair<int, std::string>>& open) {
  constexpr int kcmp_file = 0;
  const pid_t self = getpid();
  for (const auto& [other, target] : open) {
    if (other >= fd) break;
    if (syscall(SYS_kcmp, self, self, kcmp_file, other, fd) == 0) return other;
  }
  return -1;
}

std::string descriptor_state(int fd, const std::string& target,
                             const std::vector<std::pair<int, std::string>>& open) {
  const int status = fcntl(fd, F_GETFL);
  const int descriptor = fcntl(fd, F_GETFD);
  Object out;
  out.add("target", json_string(target))
      .add("flags", octal(static_cast<unsigned long>(status)))
      .add("nonBlocking", json_bool((status & O_NONBLOCK) != 0))
      .add("closeOnExec", json_bool((descriptor & FD_CLOEXEC) != 0))
      .add("sharesWith", shared_with(fd, open));
  if (isatty(fd)) out.add("terminal", terminal_state(fd));
  return out.str();
}

std::string current_directory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string("(") + std::strerror(errno) + ")";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string report(int argc, char** argv) {
  // Listed first: everything below may open descriptors of its own.
  const auto descriptors = open_descriptors();

  Object out;
  out.add("pid", getpid())
      .add("ppid", getppid())
      .add("pgrp", getpgrp())
      .add("sid", getsid(0))
      .add("argc", argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(json_string(argv[i]));
  out.add("argv", json_array(args));
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.push_back(json_string(*entry));
  }
  out.add("env", json_array(env));
  out.add("cwd", json_string(current_directory()));
  const mode_t mask = umask(0);
  umask(mask);
  out.add("umask", octal(mask));
  out.add("credentials", credentials());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  out.add("nice", errno == 0 ? std::to_string(nice) : "null");
  out.add("cpus", cpus());
  out.add("noNewPrivs", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
  int death_signal = 0;
  prctl(PR_GET_PDEATHSIG, &death_signal, 0, 0, 0);
  out.add("parentDeathSignal", death_signal);
  out.add("timers", timers());
  out.add("limits", resource_limits());

  auto sets = signal_sets();
  out.add("signals", signal_dispositions(sets["SigIgn"], sets["SigCgt"]));
  out.add("mask", signal_list(sets["SigBlk"]));
  out.add("pending", signal_list(sets["SigPnd"] | sets["ShdPnd"]));

  Object targets;
  Object states;
  for (const auto& [fd, target] : descriptors) {
    targets.add(std::to_string(fd), json_string(target));
    states.add(std::to_string(fd), descriptor_state(fd, target, descriptors));
  }
  out.add("fds", targets.str());
  out.add("descriptors", states.str());
  return out.str() + "\n";
}

int output_descriptor() {
  if (const char* path = std::getenv("EXEC_PROBE_REPORT")) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (const char* chosen = std::getenv("EXEC_PROBE_OUT")) {
    return std::atoi(chosen);
  }
  return STDOUT_FILENO;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = report(argc, argv);
  const int fd = output_descriptor();
  if (fd < 0) return 2;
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
