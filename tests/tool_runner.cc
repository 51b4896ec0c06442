#include "tests/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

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

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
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
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    close(devnull);
    // Only the standard streams reach the tool, whatever this process holds.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.closeStdin) close(STDIN_FILENO);
    if (options.closeStdout) close(STDOUT_FILENO);
    if (options.fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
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
    signal(SIGPIPE, SIG_DFL);
    if (options.addressLimit > 0) {
#ifdef ZU_SANITIZED
      // AddressSanitizer cannot start within a small address space; its own
      // allocation limit makes new (std::nothrow) fail the same way.
      const char* asan = std::getenv("ASAN_OPTIONS");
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
#ifdef ZU_WINE
    setenv("WINEPREFIX", ZU_WINEPREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    // wine reads file names and arguments from Linux in UTF-8.
    setenv("LC_ALL", "C.UTF-8", 1);
#endif
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  RunResult result{-1, "", ""};
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  auto signalAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.signalAfterMs);
  bool signalPending = options.signal != 0;
  while (open > 0) {
    int timeout = -1;
    if (signalPending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          signalAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, options.signal);
        signalPending = false;
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    int ready = poll(fds, 2, timeout);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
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
  if (signalPending) {
    auto left = signalAt - std::chrono::steady_clock::now();
    if (left.count() > 0) std::this_thread::sleep_for(left);
    kill(pid, options.signal);
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peakKib = usage.ru_maxrss;
#ifdef ZU_WINE
  // Windows console lines end in CR LF; a bare LF stays, and shows.
  std::string lines;
  for (size_t i = 0; i < result.out.size(); ++i)
    if (!(result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n'))
      lines += result.out[i];
  if (result.out.find('\n') != std::string::npos &&
      std::count(result.out.begin(), result.out.end(), '\n') != std::count(result.out.begin(), result.out.end(), '\r'))
    lines += "<a line without CR>";
  result.out = lines;
#endif
  return result;
}

std::vector<NamedOptions> UnwritableStandardOutputs() {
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
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zu-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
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
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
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
