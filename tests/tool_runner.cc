/*
 * Runs a built tool in a forked child, then collects its output, exit status, end signal and peak
 * memory. The child gets redirected standard streams, resource limits, default signal dispositions
 * and an optional user, then execs the tool. When faults are asked for, the child installs a
 * seccomp filter and passes its listener descriptor back over a Unix socket pair before exec. The
 * parent polls that listener together with the stdout and stderr pipes, and ServeFault answers
 * each stopped call, keeping per-fault match counts in a vector parallel to the faults. Helpers
 * make scratch folders, read and write whole files, snapshot a tree and build Faults.
 */
#include "tests/tool_runner.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The faults are served through a seccomp listener: the tool's process
// stops in each call the filter names until this process answers.
int InstallFaultFilter(const std::vector<Fault>& faults) {
  // Calls from any architecture other than x86-64 are allowed at once; otherwise the syscall
  // number is loaded for the checks below.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Fault& f : faults) {
    // Each fault adds a pair of instructions: a match falls through to the notify return, and a
    // miss skips it to the next pair. With n faults the program has 5 + 2n instructions, e.g. 11
    // for three faults.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(f.syscall), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
  // The kernel lets a process without CAP_SYS_ADMIN install a filter only once no_new_privs is
  // set.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // Returns the new listener descriptor, or -1 on failure.
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Passes fd as an SCM_RIGHTS control message with one data byte, since a stream socket carries no
// ancillary data without any. It runs in the child, so a failure ends it with 125.
void SendDescriptor(int socket, int fd) {
  char byte = 0;
  iovec io = {&byte, 1};
  // The alignment makes the CMSG_* macros' casts into this buffer valid.
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(socket, &msg, 0) != 1) _exit(125);
}

// Returns -1 unless exactly one byte arrives with an SCM_RIGHTS message, e.g. when the child
// exited before sending.
int ReceiveDescriptor(int socket) {
  char byte;
  iovec io = {&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  if (recvmsg(socket, &msg, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// The file a call names: its path argument, read from the tool's memory,
// or what its descriptor argument leads to.
std::string CallFile(const seccomp_notif& n) {
  // Reads at most 256 bytes at address in the tool's memory and cuts at the first NUL. A longer
  // path comes back truncated, and unreadable memory gives an empty string.
  auto pathAt = [&](uint64_t address) {
    std::string path;
    int mem = open(("/proc/" + std::to_string(n.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[256];
    ssize_t got = mem < 0 ? -1 : pread(mem, buf, sizeof buf, static_cast<off_t>(address));
    if (mem >= 0) close(mem);
    if (got > 0) path.assign(buf, strnlen(buf, static_cast<size_t>(got)));
    return path;
  };
  // readlink does not NUL-terminate, so its length is used. For a file with no name, the kernel's
  // link target ends in kUnnamed.
  auto fdAt = [&](uint64_t fd) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(n.pid) + "/fd/" + std::to_string(fd);
    ssize_t got = readlink(link.c_str(), buf, sizeof buf);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
  };
  switch (n.data.nr) {
    case SYS_openat:
      // O_TMPFILE shares bits with O_DIRECTORY, so all its bits are compared. For example,
      // openat(d, ".", O_TMPFILE|O_RDWR) yields ". O_TMPFILE", which a fault on kUnnamedCreate
      // matches.
      return pathAt(n.data.args[1]) +
             ((n.data.args[2] & O_TMPFILE) == O_TMPFILE ? kUnnamedCreate : "");
    case SYS_unlinkat: case SYS_mkdirat: case SYS_newfstatat:
    case SYS_readlinkat: case SYS_faccessat: case SYS_faccessat2:
      return pathAt(n.data.args[1]);
    case SYS_linkat: {
      std::string from = pathAt(n.data.args[1]);
      // An empty source path (AT_EMPTY_PATH) names the file by its descriptor. Linking an unnamed
      // file in then shows as "... (deleted) -> NAME".
      return (from.empty() ? fdAt(n.data.args[0]) : from) + " -> " + pathAt(n.data.args[3]);
    }
    case SYS_open: case SYS_unlink: case SYS_stat: case SYS_lstat: case SYS_rename:
      return pathAt(n.data.args[0]);
    case SYS_renameat: case SYS_renameat2:
      return pathAt(n.data.args[1]) + " -> " + pathAt(n.data.args[3]);
    default:
      // The remaining calls take a descriptor first, as write or fsync do.
      return fdAt(n.data.args[0]);
  }
}

// Answers one stopped call. By default the call is made as the tool issued it. Faults are checked
// in order: each one whose syscall and file match counts the call, until one acts and ends the
// loop, so later faults do not see that call.
void ServeFault(int listener, std::vector<Fault>* faults, std::vector<int>* hits) {
  seccomp_notif n = {};
  // When nothing can be received, no reply is owed.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) != 0) return;
  seccomp_notif_resp r = {};
  r.id = n.id;
  r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  std::string file;
  bool fileRead = false;
  for (size_t i = 0; i < faults->size(); ++i) {
    Fault& f = (*faults)[i];
    if (static_cast<long>(n.data.nr) != f.syscall) continue;
    // The file is read lazily, at most once per call, and only when some fault names this syscall.
    if (!fileRead) file = CallFile(n), fileRead = true;
    // Substring match; an empty file matches every call of that syscall.
    if (file.find(f.file) == std::string::npos) continue;
    int hit = ++(*hits)[i];
    // Example: with nth 3, hits 1 and 2 pass and hit 3 acts. Without every, hits 4 onward pass;
    // with every, they act too.
    if (hit < f.nth || (hit > f.nth && !f.every)) continue;
    if (f.before) f.before(static_cast<int>(n.pid));
    if (f.error != 0) {
      r.flags = 0;
      // The response carries a negated errno. Failing(SYS_write, "X", ENOSPC) makes that write
      // return -1 with errno ENOSPC.
      r.error = -f.error;
    } else if (f.value >= 0) {
      r.flags = 0;
      // A value of 0 or more returns that value without making the call; the default of -1 means
      // none.
      r.val = f.value;
    }
    break;
  }
  // The reply is sent even when no fault acted; until it is, the tool stays stopped in the call.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
}

}  // namespace

RunResult RunTool(const std::string& dir, const std::string& tool,
                  const std::vector<std::string>& args, const RunOptions& options) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
#ifdef ZU_WINE
  // The Windows build of the tool, under wine.
  const std::string wine = ZU_WINE;
  argv.push_back(const_cast<char*>(wine.c_str()));
#endif
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A copy, since ServeFault takes the faults through a non-const pointer.
  std::vector<Fault> faults = options.faults;
  int channel[2] = {-1, -1};
  if (!faults.empty() && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    throw std::runtime_error("socketpair");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // With stdoutPath, the out pipe goes unused and result.out stays empty.
    if (!options.stdoutPath.empty()) {
      int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, STDOUT_FILENO);
      close(fd);
    } else {
      dup2(out[1], STDOUT_FILENO);
    }
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    // Standard input comes from /dev/null, so the tool never waits for input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    close(devnull);
    // Only the standard streams reach the tool, whatever this process holds.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != channel[1]) close(fd);
    // These closes come after the dups, leaving descriptor 0 or 1 free for the tool's next open to
    // take.
    if (options.closeStdin) close(STDIN_FILENO);
    if (options.closeStdout) close(STDOUT_FILENO);
    if (options.fileSizeLimit > 0) {
#ifdef ZU_WINE
      // Windows programs know no SIGXFSZ; wine itself must not die of it.
      signal(SIGXFSZ, SIG_IGN);
#endif
      // Soft and hard limits are equal, so the tool cannot raise them.
      struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                             static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.openFiles > 0) {
      struct rlimit limit = {static_cast<rlim_t>(options.openFiles),
                             static_cast<rlim_t>(options.openFiles)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The tool starts with the dispositions a shell would give it.
    for (int sig = 1; sig < NSIG; ++sig)
      if (!(kWindowsTools && sig == SIGXFSZ)) signal(sig, SIG_DFL);
    for (int sig : options.ignored) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    // The blocked-signal mask survives fork and exec, so it is cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.addressLimit > 0) {
#ifdef ZU_SANITIZED
      // AddressSanitizer cannot start within a small address space; its own
      // allocation limit makes new (std::nothrow) fail the same way.
      const char* asan = std::getenv("ASAN_OPTIONS");
      // Bytes become MiB by shifting right 20 bits: 67108864 gives 64.
      std::string limited = std::string(asan ? asan : "") +
                            ":allocator_may_return_null=1:max_allocation_size_mb=" +
                            std::to_string(options.addressLimit >> 20);
      setenv("ASAN_OPTIONS", limited.c_str(), 1);
#else
      struct rlimit limit = {static_cast<rlim_t>(options.addressLimit),
                             static_cast<rlim_t>(options.addressLimit)};
      setrlimit(RLIMIT_AS, &limit);
#endif
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    // Supplementary groups and the gid go before setuid, which would take away the right to change
    // them. The uid also serves as the gid.
    if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 ||
                             setuid(options.uid) != 0))
      _exit(123);
#ifdef ZU_WINE
    setenv("WINEPREFIX", ZU_WINEPREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    // wine takes the ANSI code page from the locale's language, and reads
    // file names and arguments from Linux in its character set: UTF-8.
    setenv("LC_ALL", options.locale.c_str(), 1);
    if (options.locale != "C.UTF-8") setenv("LOCPATH", ZU_LOCPATH, 1);
#endif
    if (!faults.empty()) {
      // Descriptors from here on are the tool's; the listener goes first.
      int listener = InstallFaultFilter(faults);
      if (listener < 0) _exit(124);
      // The parent keeps its own copy of the listener; the child's copies are closed before exec.
      SendDescriptor(channel[1], listener);
      close(listener);
      close(channel[1]);
    }
    // argv[0] is the path, resolved after the chdir above; a failed exec ends the child with 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without closing the write ends here, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  int listener = -1;
  std::vector<int> hits(faults.size(), 0);
  if (!faults.empty()) {
    close(channel[1]);
    // Blocks until the child sends. If the filter failed, the child exits 124, recvmsg reads
    // nothing, and this throws.
    listener = ReceiveDescriptor(channel[0]);
    close(channel[0]);
    if (listener < 0) throw std::runtime_error("no seccomp listener");
  }

  RunResult result;
  result.status = -1;
  // The listener entry is polled only when there is one; the count passed to poll leaves it out
  // otherwise.
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {listener, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  auto signalAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.signalAfterMs);
  bool signalPending = options.signal != 0;
  // Only the two pipes keep the loop going; the listener does not.
  while (open > 0) {
    int timeout = -1;
    if (signalPending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          signalAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, options.signal);
        signalPending = false;
      } else {
        // Sleeping no longer than until the signal time keeps the signal close to signalAfterMs.
        timeout = static_cast<int>(left.count());
      }
    }
    int ready = poll(fds, listener >= 0 ? 3 : 2, timeout);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (listener >= 0 && fds[2].revents) {
      if (fds[2].revents & POLLIN) ServeFault(listener, &faults, &hits);
      // After a hangup, a descriptor of -1 makes poll skip the listener.
      if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer closed reports POLLHUP and reads 0, which closes it here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The pipes can close before the signal time; the signal is still sent at that time.
  if (signalPending) {
    auto left = signalAt - std::chrono::steady_clock::now();
    if (left.count() > 0) std::this_thread::sleep_for(left);
    kill(pid, options.signal);
  }
  int status;
  struct rusage usage;
  // wait4 also fills in rusage; on Linux ru_maxrss is in KiB.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // status stays -1 when a signal ended the tool.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peakKib = usage.ru_maxrss;
  result.faultHits = hits;
  if (listener >= 0) close(listener);
#ifdef ZU_WINE
  // Windows console lines end in CR LF; a bare LF stays, and shows.
  std::string lines;
  // Each CR LF becomes LF; a lone CR is kept.
  for (size_t i = 0; i < result.out.size(); ++i)
    if (!(result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n'))
      lines += result.out[i];
  // When LFs outnumber CRs, a marker is appended so that expectations fail. "A\r\nB\n" becomes
  // "A\nB\n<a line without CR>".
  if (result.out.find('\n') != std::string::npos &&
      std::count(result.out.begin(), result.out.end(), '\n') != std::count(result.out.begin(), result.out.end(), '\r'))
    lines += "<a line without CR>";
  result.out = lines;
#endif
  return result;
}

bool HaveLocale(const std::string& locale) {
#ifdef ZU_WINE
  return locale == "C.UTF-8" || fs::is_directory(fs::path(ZU_LOCPATH) / locale);
#else
  return locale == "C.UTF-8";
#endif
}

std::vector<NamedOptions> UnwritableStandardOutputs() {
  // There are three cases; under wine the last one is dropped.
  std::vector<NamedOptions> cases(3);
  cases[0].what = "full";
  cases[0].options.stdoutPath = "/dev/full";
  cases[1].what = "closed";
  cases[1].options.closeStdout = true;
  cases[2].what = "closed with stdin";
  cases[2].options.closeStdout = true;
  cases[2].options.closeStdin = true;
  if (kWindowsTools) cases.pop_back();
  return cases;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X's of pattern in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zu-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check lets a failed final flush show in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  // symlink_status below reports links themselves, so a link is recorded by its target and never
  // followed.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    fs::file_status status = e.symlink_status();
    if (fs::is_symlink(status))
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (fs::is_directory(status))
      files[rel] = "<dir>";
    else if (fs::is_fifo(status))
      files[rel] = "<fifo>";
    else
      files[rel] = ReadFile(e.path().string());
  }
  return files;
}

// error 0 and value -1 leave the call to be made as usual, so before is the only effect.
Fault At(long syscall, const std::string& file, int nth) {
  Fault f;
  f.syscall = syscall;
  f.file = file;
  f.nth = nth;
  return f;
}

Fault Failing(long syscall, const std::string& file, int error, int nth) {
  Fault f = At(syscall, file, nth);
  f.error = error;
  return f;
}

// The C library's own seeks read ahead and let a failure pass, as they
// may: it reads again.
Fault FailingFrom(long syscall, const std::string& file, int error, int nth) {
  Fault f = Failing(syscall, file, error, nth);
  f.every = true;
  return f;
}

bool NoTemporaryFiles(const std::string& dir) {
  for (const auto& entry : Snapshot(dir)) {
    const std::string& name = entry.first;
    size_t slash = name.find_last_of('/');
    // Compares up to three characters at the start of the last path component, so a name shorter
    // than ".zu" does not match. For "a/.zuput-1", the comparison starts at index 2.
    if (name.compare(slash == std::string::npos ? 0 : slash + 1, 3, ".zu") == 0) return false;
  }
  return true;
}
