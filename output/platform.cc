#include "output/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM};

void RemoveInHandler(const wchar_t* path) { _wunlink(path); }

// Windows runs a signal's handler on a thread of its own: nothing to block.
void BlockEndingSignals(bool) {}

// Standard output that is closed shows as an error when it is written.
bool OpenDescriptors() { return true; }

}  // namespace

const NameRules kHostNameRules = NameRules::kWindows;

std::filesystem::path NativePath(const char* path) {
  int size = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (size <= 0) return std::filesystem::path();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), size);
  wide.resize(static_cast<size_t>(size - 1));
  return std::filesystem::path(wide);
}

std::FILE* CreateExclusive(const std::filesystem::path& path) {
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
}

bool SyncFile(std::FILE* f) { return std::fflush(f) == 0 && _commit(_fileno(f)) == 0; }

bool IsSystemError(int error) {
  return error == ENOSPC || error == EROFS || error == EIO || error == EMFILE || error == ENFILE;
}

int64_t CopyInKernel(std::FILE*, std::FILE*, int64_t) { return 0; }

#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RemoveInHandler(const char* path) { unlink(path); }

void BlockEndingSignals(bool block) {
  static sigset_t saved;
  if (!block) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return;
  }
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : kEndingSignals) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &saved);
}

bool OpenDescriptors() {
  bool stdoutOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) stdoutOpen = false;
    // Every lower descriptor is open, so this one is the lowest free.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::abort();
  }
  return stdoutOpen;
}

}  // namespace

const NameRules kHostNameRules = NameRules::kPosix;

std::filesystem::path NativePath(const char* path) { return std::filesystem::path(path); }

std::FILE* CreateExclusive(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "wbx");
}

bool SyncFile(std::FILE* f) { return std::fflush(f) == 0 && fsync(fileno(f)) == 0; }

bool IsSystemError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO ||
         error == EMFILE || error == ENFILE;
}

// copy_file_range is Linux's; the POSIX builds this project makes are Linux.
int64_t CopyInKernel(std::FILE* from, std::FILE* to, int64_t n) {
  off_t in = ftello(from);
  if (in < 0 || std::fflush(to) != 0) return 0;
  int64_t done = 0;
  while (done < n) {
    ssize_t got = copy_file_range(fileno(from), &in, fileno(to), nullptr,
                                  static_cast<size_t>(n - done), 0);
    if (got <= 0) break;
    done += got;
  }
  // The streams learn where their descriptors now stand.
  if (done > 0 && (fseeko(from, in, SEEK_SET) != 0 || fseeko(to, 0, SEEK_CUR) != 0)) return -1;
  return done;
}

#endif

namespace {

bool stdoutWasOpen = true;

// The file a signal removes; set and cleared only outside the handler.
using NativeChar = std::filesystem::path::value_type;
NativeChar* volatile signalPath = nullptr;

void RemoveAndRaise(int sig) {
  const NativeChar* path = signalPath;
  if (path) RemoveInHandler(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void OpenStandardDescriptors() { stdoutWasOpen = OpenDescriptors(); }

bool StandardOutputWritten() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) && stdoutWasOpen;
}

std::FILE* CreateRemovedOnSignal(const std::filesystem::path& path) {
  static bool installed = false;
  if (!installed) {
    installed = true;
    for (int sig : kEndingSignals)
      if (std::signal(sig, RemoveAndRaise) == SIG_IGN) std::signal(sig, SIG_IGN);
  }
  ForgetOnSignal();
  size_t size = (path.native().size() + 1) * sizeof(NativeChar);
  NativeChar* copy = static_cast<NativeChar*>(std::malloc(size));
  if (!copy) return nullptr;
  std::memcpy(copy, path.c_str(), size);
  BlockEndingSignals(true);
  std::FILE* f = CreateExclusive(path);
  int error = errno;
  if (f) signalPath = copy;
  BlockEndingSignals(false);
  if (!f) std::free(copy);
  errno = error;
  return f;
}

void ForgetOnSignal() {
  NativeChar* path = signalPath;
  signalPath = nullptr;
  std::free(path);
}
