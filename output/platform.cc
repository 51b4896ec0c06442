#include "output/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM};

void RemoveInHandler(const char* path) { _unlink(path); }

// Standard output that is closed shows as an error when it is written.
bool OpenDescriptors() { return true; }

}  // namespace

bool SyncFile(std::FILE* f) { return std::fflush(f) == 0 && _commit(_fileno(f)) == 0; }

bool IsSystemError(int error) {
  return error == ENOSPC || error == EROFS || error == EIO || error == EMFILE || error == ENFILE;
}

int64_t CopyInKernel(std::FILE*, std::FILE*, int64_t) { return 0; }

#else
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RemoveInHandler(const char* path) { unlink(path); }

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
char* volatile signalPath = nullptr;

void RemoveAndRaise(int sig) {
  const char* path = signalPath;
  if (path) RemoveInHandler(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void OpenStandardDescriptors() { stdoutWasOpen = OpenDescriptors(); }

bool StandardOutputWritten() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) && stdoutWasOpen;
}

void RemoveOnSignal(const char* path) {
  static bool installed = false;
  ForgetOnSignal();
  size_t size = std::strlen(path) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (!copy) std::abort();
  std::memcpy(copy, path, size);
  signalPath = copy;
  if (installed) return;
  installed = true;
  for (int sig : kEndingSignals)
    if (std::signal(sig, RemoveAndRaise) == SIG_IGN) std::signal(sig, SIG_IGN);
}

void ForgetOnSignal() {
  char* path = signalPath;
  signalPath = nullptr;
  std::free(path);
}
