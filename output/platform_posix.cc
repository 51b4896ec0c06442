#include "output/platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

// glibc before 2.32 has no name for it; the kernel's headers do.
#if !defined(SYS_openat2) && defined(__NR_openat2)
#define SYS_openat2 __NR_openat2
#endif

namespace fs = std::filesystem;

namespace {

// Tries before giving up on a free temporary name.
constexpr int kTempAttempts = 100;

// Random characters in a temporary name: 62^12, about 2^71, names that
// nobody can guess or make ahead of the tool.
constexpr int kTempRandomChars = 12;

// Whether a temporary file stands that a signal must remove first.
volatile std::sig_atomic_t signalArmed = 0;

bool stdoutWasOpen = true;

// The temporary file a signal removes: set and cleared only with the
// ending signals blocked, or by plain stores the handler reads whole.
int signalFolder = -1;
char signalName[64];

// Every signal whose default action ends the process, but for the faults a
// program raises itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS), after which no handler should run, and SIGXFSZ, which is
// ignored so that a file-size limit comes back as a write error.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT,  SIGQUIT,   SIGPIPE,   SIGALRM,   SIGTERM,
                                  SIGUSR1, SIGUSR2, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU,
                                  SIGSTKFLT, SIGPWR};

void RemoveAndRaise(int sig) {
  int saved = errno;
  if (signalArmed) unlinkat(signalFolder, signalName, 0);
  signalArmed = 0;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  errno = saved;
}

void ForEachEndingSignal(void (*f)(int)) {
  for (int sig : kEndingSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

sigset_t endingSet;

void BlockEndingSignals(bool block) {
  static sigset_t saved;
  if (block)
    sigprocmask(SIG_BLOCK, &endingSet, &saved);
  else
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// False when a closed descriptor could not be opened on the null device
// (a bare chroot has none): a file opened later would take its place.
bool OpenDescriptors(bool* stdoutOpen) {
  *stdoutOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) *stdoutOpen = false;
    // Every lower descriptor is open, so this one is the lowest free.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

FileId IdOf(const struct stat& st) {
  FileId id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

// The bits a new file is given: what open(2) would give with mode 0666.
mode_t NewFileMode() {
  static mode_t mode = [] {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

void Install(int sig) {
  struct sigaction now, was;
  std::memset(&now, 0, sizeof now);
  now.sa_handler = RemoveAndRaise;
  sigfillset(&now.sa_mask);
  if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) return;
  sigaction(sig, &now, nullptr);
  sigaddset(&endingSet, sig);
}

bool SetSignalDispositions() {
  sigemptyset(&endingSet);
  std::signal(SIGXFSZ, SIG_IGN);
  ForEachEndingSignal(Install);
  NewFileMode();
  return true;
}

int Fd(const Folder& folder) { return static_cast<int>(folder.handle); }

// openat2 reaches a whole relative path in one call, refusing a link and
// anything outside; where the kernel lacks it, one part at a time.
bool haveOpenat2 = true;

int Openat2Beneath(int from, const std::string& relative) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
#ifdef SYS_openat2
  return static_cast<int>(syscall(SYS_openat2, from, relative.c_str(), &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

const char kHostSeparators[] = "/";

std::vector<fs::path> Arguments(int argc, char* argv[]) {
  return std::vector<fs::path>(argv, argv + argc);
}

std::string ShownPath(const fs::path& path) { return Printable(path.c_str()); }

bool NameBytes(const fs::path& path, std::string* bytes) {
  *bytes = path.native();
  return true;
}

bool EntryPath(const char* name, std::string* path) {
  if (!IsSafeName(name, NameRules::kPosix, nullptr)) return false;
  *path = name;
  return true;
}

fs::path NativePath(const char* path) { return fs::path(path); }

bool IsDeviceName(const fs::path&) { return false; }

Opened OpenRegularFile(const fs::path& path, std::FILE** f, FileId* id) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Opened::kMissing : Opened::kCannotOpen;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Opened::kCannotRead;
  }
  int flags = fcntl(fd, F_GETFL);
  if (!S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return S_ISREG(st.st_mode) ? Opened::kCannotRead : Opened::kNotAFile;
  }
  *f = fdopen(fd, "rb");
  if (!*f) {
    close(fd);
    return Opened::kCannotRead;
  }
  *id = IdOf(st);
  return Opened::kOpen;
}

bool FileLength(std::FILE* f, int64_t* length) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return false;
  *length = st.st_size;
  return true;
}

bool IdentifyStream(std::FILE* f, FileId* id) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return false;
  *id = IdOf(st);
  return true;
}

bool IsStandardStream(const FileId& id) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && IdOf(st) == id) return true;
  }
  return false;
}

bool HoldWorkingFolder(Folder* folder) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  folder->handle = fd;
  return fd >= 0;
}

Reach HoldFolder(const Folder& from, std::string_view relative, Folder* to) {
  std::string path(relative);
  if (haveOpenat2) {
    int fd = Openat2Beneath(Fd(from), path.empty() ? "." : path);
    if (fd >= 0) {
      to->handle = fd;
      return Reach::kHeld;
    }
    // Too old a kernel, or one that forbids it: the walk below, from now on.
    if (errno == ENOSYS || errno == EPERM) haveOpenat2 = false;
    // Otherwise the walk finds what stopped it, just as safely.
  }
  int at = Fd(from);
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    int fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    Reach why = Reach::kSystem;
    if (fd < 0) {
      // Only to name the failure: the open above guarded the walk.
      struct stat st;
      if (error == ENOTDIR || error == ELOOP)
        why = fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? Reach::kLink
                  : Reach::kNoFolder;
      else if (error == ENOENT || error == ENAMETOOLONG)
        why = Reach::kNoFolder;
    }
    if (at != Fd(from)) close(at);
    if (fd < 0) {
      errno = error;
      return why;
    }
    at = fd;
  }
  if (at == Fd(from)) {
    at = fcntl(Fd(from), F_DUPFD_CLOEXEC, 0);
    if (at < 0) return Reach::kSystem;
  }
  to->handle = at;
  return Reach::kHeld;
}

Reach HoldFolderAt(const Folder& from, const fs::path& path, Folder* to) {
  int fd = openat(Fd(from), path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Reach::kNoFolder : Reach::kSystem;
  to->handle = fd;
  return Reach::kHeld;
}

void ReleaseFolder(Folder* folder) {
  if (folder->handle >= 0) close(Fd(*folder));
  folder->handle = -1;
}

Kind LookUp(const Folder& folder, const fs::path& name, FileId* id) {
  struct stat st;
  if (fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Kind::kMissing : Kind::kError;
  *id = IdOf(st);
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

Kind OpenInFolder(const Folder& folder, const fs::path& name, std::FILE** f, FileId* id) {
  int fd = openat(Fd(folder), name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Kind::kMissing;
    // O_NOFOLLOW refuses a link with ELOOP; the look says which it was.
    return errno == ELOOP && LookUp(folder, name, id) == Kind::kLink ? Kind::kLink : Kind::kError;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Kind::kError;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(*f = fdopen(fd, "rb"))) {
    close(fd);
    return Kind::kError;
  }
  *id = IdOf(st);
  return Kind::kFile;
}

namespace {

// The kernel's rule for protected links, whether or not the kernel enforces
// it: a link is followed where its owner is the runner, or in a sticky
// folder that everyone may write, where it is the folder's owner's.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  if (link.st_uid == geteuid()) return true;
  return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
         link.st_uid == folder.st_uid;
}

}  // namespace

bool ReadLink(const Folder& folder, const fs::path& name, fs::path* to) {
  // The link itself held, so that the owner judged is that of the link read.
  int fd = openat(Fd(folder), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat link, dir;
  char buf[4096];
  ssize_t n = -1;
  if (fstat(fd, &link) == 0 && S_ISLNK(link.st_mode) && fstat(Fd(folder), &dir) == 0 &&
      MayFollow(link, dir))
    n = readlinkat(fd, "", buf, sizeof buf);
  close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return false;
  *to = fs::path(std::string(buf, static_cast<size_t>(n)));
  return true;
}

namespace {

// A file made unnamed (O_TMPFILE) needs no name until it is whole: nothing
// of it is left behind, whatever ends the tool, and a new name costs one
// link. Nobody else can open it, so it is made with the bits of a new file
// at once. Where the file system or the system lacks it, or a procfs /proc
// for the link, files are made under a temporary name instead.
bool unnamedWorks = true;

// /proc held open, where it is procfs; else -1. Anything else mounted
// there could lead a link anywhere.
int ProcFolder() {
  static const int proc = [] {
    int fd = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct statfs fsInfo;
    if (fd >= 0 && (fstatfs(fd, &fsInfo) != 0 || fsInfo.f_type != PROC_SUPER_MAGIC)) {
      close(fd);
      fd = -1;
    }
    return fd;
  }();
  return proc;
}

bool UnnamedFiles() { return unnamedWorks && ProcFolder() >= 0; }

int LinkIn(int fd, int dir, const char* name) {
  // Straight from the descriptor where the runner may (root may), which
  // spares a walk through /proc.
  static bool fromDescriptor = true;
  if (fromDescriptor) {
    int linked = linkat(fd, "", dir, name, AT_EMPTY_PATH);
    // A runner who may not gets ENOENT; a real failure comes again below.
    if (linked == 0 || (errno != ENOENT && errno != EPERM && errno != EACCES)) return linked;
    fromDescriptor = false;
  }
  char proc[32];
  std::snprintf(proc, sizeof proc, "self/fd/%d", fd);
  if (linkat(ProcFolder(), proc, dir, name, AT_SYMLINK_FOLLOW) != 0) return -1;
  // The name must hold this very file, whatever /proc led to.
  struct stat mine, there;
  if (fstat(fd, &mine) != 0 || fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (IdOf(mine) == IdOf(there)) return 0;
  unlinkat(dir, name, 0);
  errno = EXDEV;
  return -1;
}

// Sets name to prefix and random characters from the kernel, as mkstemp
// does: a name nobody can take ahead of the tool.
bool TemporaryName(const char* prefix, char* name, size_t size) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kTempRandomChars];
  ssize_t got = getrandom(random, sizeof random, 0);
  if (got != static_cast<ssize_t>(sizeof random)) {
    if (got >= 0) errno = EIO;
    return false;
  }
  size_t at = static_cast<size_t>(std::snprintf(name, size, "%s", prefix));
  if (at + kTempRandomChars >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (unsigned char r : random) name[at++] = kChars[r % (sizeof kChars - 1)];
  name[at] = '\0';
  return true;
}

// Creates a file under a fresh temporary name in dir, or with fd >= 0 links
// that unnamed file there, and registers the name for the signal handler
// with the ending signals blocked, so that no signal comes between. Returns
// the file's descriptor.
int NameBeside(int dir, const char* prefix, int fd, std::string* temp) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char name[sizeof signalName];
    if (!TemporaryName(prefix, name, sizeof name)) return -1;
    BlockEndingSignals(true);
    int made = fd >= 0 ? LinkIn(fd, dir, name)
                       : openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (made >= 0) {
      std::memcpy(signalName, name, sizeof name);
      signalFolder = dir;
      signalArmed = 1;
    }
    BlockEndingSignals(false);
    if (made < 0) {
      if (error == EEXIST) continue;
      errno = error;
      return -1;
    }
    *temp = name;
    return fd >= 0 ? fd : made;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool CreateNewFile(const Folder& folder, const char* prefix, NewFile* file) {
  file->folder = &folder;
  file->prefix = prefix;
  file->temp.clear();
  int fd = -1;
  if (UnnamedFiles()) {
    fd = openat(Fd(folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // EISDIR: a kernel that knows no O_TMPFILE reads it as O_DIRECTORY.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR) return false;
    if (fd < 0) unnamedWorks = false;
  }
  std::string temp;
  if (fd < 0 && (fd = NameBeside(Fd(folder), prefix, -1, &temp)) < 0) return false;
  file->temp = temp;
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    int error = errno;
    close(fd);
    AbandonNewFile(file);
    errno = error;
    return false;
  }
  file->stream = f;
  return true;
}

namespace {

// Only a look-up of the name itself may say that it cannot hold a file,
// with the error of a name the file system does not take (ENOENT there
// says only that the name is free); any other failure is the system's.
bool NameRefused(int error) { return error == ENAMETOOLONG || error == EILSEQ || error == EINVAL; }

}  // namespace

Placed PlaceNewFile(NewFile* file, const fs::path& name, const KeptFiles& keep,
                    bool durable) {
  std::FILE* f = file->stream;
  int fd = fileno(f);
  int dir = Fd(*file->folder);
  if (std::fflush(f) != 0 || std::ferror(f) || (durable && fsync(fd) != 0))
    return Placed::kCannotWrite;

  // Most names are new: then the file goes in place with one call, and
  // only there is it given the bits of a new file. Nothing stood there, so
  // a failure after this loses nothing of the user's.
  bool unnamed = file->temp.empty();
  bool placed = unnamed ? LinkIn(fd, dir, name.c_str()) == 0
                        : renameat2(dir, file->temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0;
  if (placed) {
    signalArmed = 0;
    file->temp.clear();
    file->stream = nullptr;
    bool ok = (unnamed || NewFileMode() == 0600 || fchmod(fd, NewFileMode()) == 0) &&
              (!durable || fsync(fd) == 0);
    int error = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      unlinkat(dir, name.c_str(), 0);
      errno = error;
      return Placed::kCannotWrite;
    }
    return !durable || fsync(dir) == 0 ? Placed::kDone : Placed::kNotSynced;
  }
  if (errno != EEXIST && (unnamed || (errno != EINVAL && errno != ENOSYS))) {
    int error = errno;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && NameRefused(errno))
      return Placed::kNameRefused;
    errno = error;
    return Placed::kCannotPlace;
  }
  // Something stands at the name: the new file gets a name beside it,
  // private until it takes the place of the old one.
  if (unnamed) {
    std::string temp;
    if (fchmod(fd, 0600) != 0) return Placed::kCannotWrite;
    if (NameBeside(dir, file->prefix, fd, &temp) < 0) return Placed::kCannotPlace;
    file->temp = temp;
  }

  struct stat old;
  mode_t mode = NewFileMode();
  if (fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (NameRefused(errno)) return Placed::kNameRefused;
    if (errno != ENOENT) return Placed::kCannotPlace;
  } else {
    if (S_ISDIR(old.st_mode)) {
      errno = EISDIR;
      return Placed::kFolderThere;
    }
    // A link to a kept file counts as that file.
    struct stat through = old;
    if (S_ISLNK(old.st_mode) && fstatat(dir, name.c_str(), &through, 0) != 0) through = old;
    if (keep.Has(IdOf(old)) || keep.Has(IdOf(through))) return Placed::kSameFile;
    if (S_ISREG(old.st_mode)) {
      if (faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES) return Placed::kNotWritable;
        if (errno != ENOENT) return Placed::kCannotPlace;
      }
      struct stat st;
      if (fstat(fd, &st) != 0) return Placed::kCannotWrite;
      if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
          fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
        return Placed::kCannotWrite;
      mode = old.st_mode & 0777;
    }
  }
  // The earlier file stays until the new one is whole and closed.
  file->stream = nullptr;
  bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && (!durable || fsync(fd) == 0);
  int error = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    errno = error;
    return Placed::kCannotWrite;
  }
  if (renameat(dir, file->temp.c_str(), dir, name.c_str()) != 0) return Placed::kCannotPlace;
  signalArmed = 0;
  file->temp.clear();
  return !durable || fsync(dir) == 0 ? Placed::kDone : Placed::kNotSynced;
}

void AbandonNewFile(NewFile* file) {
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  // A name that cannot be removed (an append-only folder, say) stays in
  // temp, for the caller to name.
  if (!file->temp.empty() &&
      (unlinkat(Fd(*file->folder), file->temp.c_str(), 0) == 0 || errno == ENOENT))
    file->temp.clear();
  signalArmed = 0;
}

bool IsSystemError(int error) {
  return error != ENOENT && error != ENOTDIR && error != EISDIR && error != EINVAL &&
         error != EILSEQ && error != ENAMETOOLONG && error != EEXIST && error != ELOOP;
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

bool OpenStandardDescriptors() {
  if (!OpenDescriptors(&stdoutWasOpen)) return false;
  SetSignalDispositions();
  return true;
}

bool StandardOutputWritten() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) && stdoutWasOpen;
}

std::string NameKey(const std::string& path) { return PosixNameKey(path); }

std::string ShownName(const char* name) { return Printable(name); }
