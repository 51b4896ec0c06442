/*
 * Gives the tools one set of calls over Windows and Linux for arguments, name encodings, held
 * folders, opening regular files, file identities and new files written beside their final name. A
 * new file is made by CreateNewFile and then either put in place by PlaceNewFile or removed by
 * AbandonNewFile. Between those calls, signalArmed, signalFolder and signalName record it, so that
 * RemoveAndRaise, the handler for ending signals, can delete it before the process dies.
 * OpenStandardDescriptors runs first: it fills closed standard descriptors, installs that handler
 * and, on Linux, caches the mode new files get. On Windows folders are paths; on Linux they are
 * open descriptors that ReleaseFolder closes.
 */
#include "output/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace {

// Tries before giving up on a free temporary name.
constexpr int kTempAttempts = 100;

// The temporary file a signal removes: set and cleared only with the
// ending signals blocked, or by plain stores the handler reads whole.
volatile std::sig_atomic_t signalArmed = 0;
// Where the armed file's folder is: the descriptor on Linux, or the address of the Folder object
// on Windows, so that Folder must outlive the time its file is armed.
intptr_t signalFolder = -1;
// A fixed array, filled before arming, lets the handler name the file without allocating; its size
// also bounds every temporary name.
fs::path::value_type signalName[64];

// False once a closed standard output was found at start, so StandardOutputWritten reports failure
// even though writes to the substitute succeed.
bool stdoutWasOpen = true;

// A counter, not a random number, names temporary files: creation is
// exclusive, so a name taken by anyone else only costs another try.
unsigned tempCounter = 0;

// Declared ahead, because both platform sections install it before its shared definition at the
// end.
void RemoveAndRaise(int sig);

}  // namespace

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// The ending signals handled on Windows; SIGBREAK comes from Ctrl+Break.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGBREAK};

void RemoveInHandler() {
  std::wstring path = reinterpret_cast<const Folder*>(signalFolder)->path / signalName;
  _wunlink(path.c_str());
}

// Windows folders are paths, so a name within one is their join.
fs::path In(const Folder& folder, const fs::path& name) { return folder.path / name; }

}  // namespace

// Both slash and backslash separate folders in Windows entry names.
const char kHostSeparators[] = "/\\";

// The msvcrt call that fills wmain's arguments: the same parser as argv's,
// without shell32.dll.
struct StartupInfo {
  int newMode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              StartupInfo* info);

namespace {

// text in code page cp. exact: without best fit, and false when a character
// has no form there; otherwise such a character becomes "?".
bool ToCodePage(UINT cp, const std::wstring& text, bool exact, std::string* bytes) {
  bytes->clear();
  // An empty text gives empty bytes and true without calling the converter.
  if (text.empty()) return true;
  // UTF-8 and UTF-7 take neither the flag nor a default character: every
  // character has a form there.
  bool unicode = cp == CP_UTF8 || cp == CP_UTF7;
  DWORD flags = unicode ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* used = unicode ? nullptr : &usedDefault;
  const char* fallback = unicode ? nullptr : "?";
  int length = static_cast<int>(text.size());
  // The first call only measures; the second fills a buffer of exactly that size, and any other
  // count is a failure.
  int size = WideCharToMultiByte(cp, flags, text.data(), length, nullptr, 0, fallback, used);
  if (size <= 0) return false;
  bytes->resize(static_cast<size_t>(size));
  if (WideCharToMultiByte(cp, flags, text.data(), length, bytes->data(), size, fallback, used) !=
      size)
    return false;
  // usedDefault is set when some character had no form and became "?"; only then does exact turn
  // the result false, and the "?" bytes stay in *bytes either way.
  return !(exact && usedDefault);
}

// bytes in code page cp, flags as MultiByteToWideChar takes them.
bool FromCodePage(UINT cp, DWORD flags, const char* bytes, std::wstring* text) {
  text->clear();
  if (!*bytes) return true;
  // With length -1 the count includes the terminating null: "ab" measures 3, and the final resize
  // drops it to 2.
  int size = MultiByteToWideChar(cp, flags, bytes, -1, nullptr, 0);
  if (size <= 0) return false;
  text->resize(static_cast<size_t>(size));
  if (MultiByteToWideChar(cp, flags, bytes, -1, text->data(), size) != size) return false;
  text->resize(static_cast<size_t>(size - 1));
  return true;
}

// Each wchar_t is one UTF-16 unit on Windows, so copying units keeps surrogate pairs as they are.
std::u16string Utf16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

// main's arguments are ignored: the wide command line keeps characters that an ANSI argv would
// lose.
std::vector<fs::path> Arguments(int, char*[]) {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info = {0};
  std::vector<fs::path> args;
  // 0 asks for no wildcard expansion; a failed call gives an empty list.
  if (__wgetmainargs(&argc, &argv, &env, 0, &info) != 0 || !argv) return args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string ShownPath(const fs::path& path) {
  // Without a console the line goes to a file or pipe, in the code page of
  // the names printed beside it.
  UINT cp = GetConsoleOutputCP();
  std::string bytes;
  ToCodePage(cp ? cp : GetACP(), path.native(), false, &bytes);
  // Not exact, so characters the page lacks show as "?" before Printable handles the rest.
  return Printable(bytes.c_str());
}

// Exact: false when the path holds a character the ANSI code page cannot hold.
bool NameBytes(const fs::path& path, std::string* bytes) {
  // By number: the ANSI code page may be UTF-8, which takes other flags.
  return ToCodePage(GetACP(), path.native(), true, bytes);
}

// MB_ERR_INVALID_CHARS makes bytes that are invalid in the ANSI page fail instead of being
// replaced; the checked name is then stored as UTF-8.
bool EntryPath(const char* name, std::string* path) {
  std::wstring wide;
  if (!FromCodePage(CP_ACP, MB_ERR_INVALID_CHARS, name, &wide) ||
      !IsSafeWindowsName(Utf16(wide)))
    return false;
  return ToCodePage(CP_UTF8, wide, true, path);
}

fs::path NativePath(const char* path) {
  std::wstring wide;
  FromCodePage(CP_UTF8, 0, path, &wide);
  return fs::path(std::move(wide));
}

bool IsDeviceName(const fs::path& path) { return NamesWindowsDevice(Utf16(path.native())); }

namespace {

// Standard output that is closed shows as an error when it is written.
bool OpenDescriptors() { return true; }

// A file's identity is its volume's serial number plus the 64-bit index joined from two halves:
// high 1 and low 2 give index 4294967298.
bool Identify(HANDLE h, FileId* id, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (attributes) *attributes = info.dwFileAttributes;
  return true;
}

bool SetSignalDispositions() {
  // signal returns the earlier disposition, so a signal the process was started ignoring is set
  // back to ignored.
  for (int sig : kEndingSignals)
    if (std::signal(sig, RemoveAndRaise) == SIG_IGN) std::signal(sig, SIG_IGN);
  return true;
}

}  // namespace

Opened OpenRegularFile(const fs::path& path, std::FILE** f, FileId* id) {
  // Attributes come first, so that a missing name and a folder are told apart before any open.
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::kMissing
                                                                          : Opened::kCannotOpen;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Opened::kNotAFile;
  *f = _wfopen(path.c_str(), L"rb");
  if (!*f) return errno == ENOENT ? Opened::kMissing : Opened::kCannotOpen;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(*f)));
  // Only a disk file counts; consoles, pipes and devices report other types and are closed again.
  if (GetFileType(h) != FILE_TYPE_DISK || !Identify(h, id, nullptr)) {
    std::fclose(*f);
    *f = nullptr;
    return Opened::kNotAFile;
  }
  return Opened::kOpen;
}

bool IsStandardStream(const FileId& id) {
  // Only disk-backed standard handles have an identity to compare; closed, console and pipe
  // handles are skipped.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    FileId other;
    if (h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
        Identify(h, &other, nullptr) && other == id)
      return true;
  }
  return false;
}

// Nothing is opened on Windows: the working folder is the relative path ".", so this never fails.
bool HoldWorkingFolder(Folder* folder) {
  folder->path = L".";
  folder->handle = -1;
  return true;
}

Reach HoldFolder(const Folder& from, std::string_view relative, Folder* to) {
  fs::path walked = from.path;
  // Each part is checked in turn, so the walk stops at the first part that is missing, not a
  // folder, or a reparse point such as a link or junction.
  for (size_t start = 0; start < relative.size();) {
    size_t end = std::min(relative.find_first_of(kHostSeparators, start), relative.size());
    std::string part(relative.substr(start, end - start));
    start = end + 1;
    // Empty and "." parts are skipped: "a//./b" walks a, then b.
    if (part.empty() || part == ".") continue;
    walked /= NativePath(part.c_str());
    DWORD attributes = GetFileAttributesW(walked.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Reach::kNoFolder;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Reach::kLink;
  }
  to->path = walked;
  to->handle = -1;
  return Reach::kHeld;
}

Reach HoldFolderAt(const Folder& from, const fs::path& path, Folder* to) {
  // An absolute path replaces from's path, as the / operator does.
  fs::path walked = path.is_absolute() ? path : from.path / path;
  DWORD attributes = GetFileAttributesW(walked.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Reach::kNoFolder;
  to->path = walked;
  to->handle = -1;
  return Reach::kHeld;
}

// Windows folders hold no handle, so there is nothing to close.
void ReleaseFolder(Folder* folder) { folder->handle = -1; }

Kind LookUp(const Folder& folder, const fs::path& name, FileId* id) {
  fs::path path = In(folder, name);
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                          : Kind::kError;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  // Access 0 with every share mode reads the file's identity without opening its data or blocking
  // other users of it.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Kind::kOther;
  bool disk = GetFileType(h) == FILE_TYPE_DISK && Identify(h, id, nullptr);
  CloseHandle(h);
  return disk ? Kind::kFile : Kind::kOther;
}

// Never reached on Windows: LookUp there reports no links, so FindTarget stops before asking.
bool ReadLink(const Folder&, const fs::path&, fs::path*) { return false; }

bool CreateNewFile(const Folder& folder, const char* prefix, NewFile* file) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::wstring name(prefix, prefix + std::strlen(prefix));
    // The name is prefix, process id, "-" and a decimal counter: pid 1234 and counter 7 give the
    // prefix followed by "1234-7".
    name += std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(tempCounter++);
    // A name that would not fit signalName with its terminator is refused rather than armed cut
    // short.
    if (name.size() >= sizeof signalName / sizeof signalName[0]) return false;
    fs::path path = folder.path / name;
    // _O_EXCL makes creation fail on an existing name, so each try either gets a new file or
    // EEXIST, which moves on to the next counter.
    int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
      _close(fd);
      _wunlink(path.c_str());
      return false;
    }
    file->stream = f;
    file->folder = &folder;
    file->temp = name;
    // Name and folder are stored before signalArmed is set, so the handler never sees an armed
    // file without its name.
    std::wcscpy(signalName, name.c_str());
    signalFolder = reinterpret_cast<intptr_t>(&folder);
    signalArmed = 1;
    return true;
  }
  return false;
}

Placed PlaceNewFile(NewFile* file, const fs::path& name, const FileId* keep, int keepCount,
                    bool durable) {
  std::FILE* f = file->stream;
  // Cleared first, so a later AbandonNewFile does not close the stream a second time.
  file->stream = nullptr;
  // The stream is flushed, committed to disk when durable, and closed before any move. A failure
  // at any step gives kCannotWrite, with the temporary still named for AbandonNewFile.
  bool written = std::fflush(f) == 0 && !std::ferror(f) && (!durable || _commit(_fileno(f)) == 0);
  written = std::fclose(f) == 0 && written;
  if (!written) return Placed::kCannotWrite;
  FileId there;
  switch (LookUp(*file->folder, name, &there)) {
    case Kind::kFolder: errno = EISDIR; return Placed::kFolderThere;
    case Kind::kFile:
      // A file at name whose identity matches a kept one is left alone and reported as kSameFile.
      for (int i = 0; i < keepCount; ++i)
        if (keep[i] == there) return Placed::kSameFile;
      break;
    default: break;
  }
  fs::path to = In(*file->folder, name);
  // MoveFileExW replaces an existing file; when durable, write-through makes it return only once
  // the move is on the disk.
  if (!MoveFileExW(In(*file->folder, file->temp).c_str(), to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
    // Windows errors map to errno: access denied becomes EACCES, anything else EIO.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return Placed::kCannotPlace;
  }
  // Disarmed only once the temporary name is gone, so a signal before this still removes the
  // temporary.
  signalArmed = 0;
  file->temp.clear();
  return Placed::kDone;
}

// Closes what is open, removes the temporary if it is still named, and disarms. Each step checks
// its own field, so it can follow CreateNewFile or a failed PlaceNewFile.
void AbandonNewFile(NewFile* file) {
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  if (!file->temp.empty()) _wunlink(In(*file->folder, file->temp).c_str());
  signalArmed = 0;
  file->temp.clear();
}

// True for every errno but the listed ones, which concern the name or path itself: missing, not a
// folder, a folder, invalid, unencodable, too long or already there.
bool IsSystemError(int error) {
  return error != ENOENT && error != ENOTDIR && error != EISDIR && error != EINVAL &&
         error != EILSEQ && error != ENAMETOOLONG && error != EEXIST;
}

// Copies nothing on Windows: 0 leaves CopyBytes to move all n bytes through its buffer.
int64_t CopyInKernel(std::FILE*, std::FILE*, int64_t) { return 0; }

#else
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// glibc before 2.32 has no name for it; the kernel's headers do.
#if !defined(SYS_openat2) && defined(__NR_openat2)
#define SYS_openat2 __NR_openat2
#endif

namespace {

// Every signal whose default action ends the process, but for the faults a
// program raises itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS), after which no handler should run, and SIGXFSZ, which is
// ignored so that a file-size limit comes back as a write error.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT,  SIGQUIT,   SIGPIPE,   SIGALRM,   SIGTERM,
                                  SIGUSR1, SIGUSR2, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU,
                                  SIGSTKFLT, SIGPWR};

// Only unlinkat, which may be called in a signal handler; the folder descriptor makes it
// independent of the working folder.
void RemoveInHandler() { unlinkat(static_cast<int>(signalFolder), signalName, 0); }

void ForEachEndingSignal(void (*f)(int)) {
  for (int sig : kEndingSignals) f(sig);
  // Real-time signals also end the process by default, so each is handled too.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

// The signals Install actually handled; BlockEndingSignals masks exactly these.
sigset_t endingSet;

void BlockEndingSignals(bool block) {
  // Holds the mask from before blocking, restored afterwards, so calls must pair block then
  // unblock, never nested.
  static sigset_t saved;
  if (block)
    sigprocmask(SIG_BLOCK, &endingSet, &saved);
  else
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

bool OpenDescriptors() {
  bool stdoutOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only for a closed descriptor. A closed one that open cannot fill
    // aborts the run, since any later open could land on 0, 1 or 2.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) stdoutOpen = false;
    // Every lower descriptor is open, so this one is the lowest free.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::abort();
  }
  return stdoutOpen;
}

FileId IdOf(const struct stat& st) {
  FileId id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

// The bits a new file is given: what open(2) would give with mode 0666.
mode_t NewFileMode() {
  // umask can only be read by setting it, so it is set to 0 and put back; the result is kept from
  // the first call. A umask of 022 gives 0644.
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
  // All signals are blocked while the handler runs, so no second ending signal interrupts the
  // removal.
  sigfillset(&now.sa_mask);
  // A signal the process inherited as ignored stays ignored and stays out of endingSet.
  if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) return;
  sigaction(sig, &now, nullptr);
  sigaddset(&endingSet, sig);
}

bool SetSignalDispositions() {
  sigemptyset(&endingSet);
  std::signal(SIGXFSZ, SIG_IGN);
  ForEachEndingSignal(Install);
  // Read once at start, so later placements use the cached value.
  NewFileMode();
  return true;
}

int Fd(const Folder& folder) { return static_cast<int>(folder.handle); }

// openat2 reaches a whole relative path in one call, refusing a link and
// anything outside; where the kernel lacks it, one part at a time.
bool haveOpenat2 = true;

// RESOLVE_BENEATH refuses an absolute path or one that climbs above from, and RESOLVE_NO_SYMLINKS
// refuses a link at any part, so only a plain descent is held.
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

// Linux arguments are bytes, kept as given.
std::vector<fs::path> Arguments(int argc, char* argv[]) {
  return std::vector<fs::path>(argv, argv + argc);
}

std::string ShownPath(const fs::path& path) { return Printable(path.c_str()); }

// Names are bytes already, so this never fails.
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

// Linux has no reserved device names.
bool IsDeviceName(const fs::path&) { return false; }

Opened OpenRegularFile(const fs::path& path, std::FILE** f, FileId* id) {
  // O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // ENOTDIR counts as missing: some part of the path is a file, so the name cannot exist.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Opened::kMissing : Opened::kCannotOpen;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Opened::kCannotRead;
  }
  int flags = fcntl(fd, F_GETFL);
  // Only a regular file is kept, and it is set back to blocking reads before stdio takes it.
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

bool IsStandardStream(const FileId& id) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    // A closed standard descriptor fails fstat and matches nothing.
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
    // An empty relative part means from itself, held as a new descriptor.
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
    // O_NOFOLLOW refuses a link at each part, and each part is looked up in the folder just held.
    int fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    Reach why = Reach::kSystem;
    if (fd < 0) {
      // Only to name the failure: the open above guarded the walk.
      struct stat st;
      // A link at a part fails with ELOOP and a file with ENOTDIR; fstatat then tells which to
      // report.
      if (error == ENOTDIR || error == ELOOP)
        why = fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? Reach::kLink
                  : Reach::kNoFolder;
      else if (error == ENOENT || error == ENAMETOOLONG)
        why = Reach::kNoFolder;
    }
    // Each intermediate descriptor is closed once the next is open or has failed; from's own is
    // never closed.
    if (at != Fd(from)) close(at);
    if (fd < 0) {
      errno = error;
      return why;
    }
    at = fd;
  }
  if (at == Fd(from)) {
    // When every part was skipped, from's descriptor is duplicated, so the new Folder owns one
    // that ReleaseFolder may close.
    at = fcntl(Fd(from), F_DUPFD_CLOEXEC, 0);
    if (at < 0) return Reach::kSystem;
  }
  to->handle = at;
  return Reach::kHeld;
}

Reach HoldFolderAt(const Folder& from, const fs::path& path, Folder* to) {
  // Unlike HoldFolder, this follows links and accepts an absolute path, which openat resolves
  // without from.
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
  // AT_SYMLINK_NOFOLLOW reports a link itself as kLink, with the link's own identity.
  if (fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Kind::kMissing : Kind::kError;
  *id = IdOf(st);
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

bool ReadLink(const Folder& folder, const fs::path& name, fs::path* to) {
  char buf[4096];
  ssize_t n = readlinkat(Fd(folder), name.c_str(), buf, sizeof buf);
  // A result that fills the whole buffer may be cut short, so it is refused like a failure.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return false;
  *to = fs::path(std::string(buf, static_cast<size_t>(n)));
  return true;
}

bool CreateNewFile(const Folder& folder, const char* prefix, NewFile* file) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char name[sizeof signalName];
    // The counter is printed in hex: pid 1234 and counter 26 give the prefix then "1234-1a";
    // snprintf cuts the name to signalName's size.
    std::snprintf(name, sizeof name, "%s%ld-%x", prefix, static_cast<long>(getpid()), tempCounter++);
    // Signals stay blocked across creation and arming, so no ending signal finds signalName half
    // copied or a created file not yet armed.
    BlockEndingSignals(true);
    // Mode 0600 until placement; O_NOFOLLOW refuses a link standing at the name.
    int fd = openat(Fd(folder), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (fd >= 0) {
      std::memcpy(signalName, name, sizeof name);
      signalFolder = folder.handle;
      signalArmed = 1;
    }
    BlockEndingSignals(false);
    if (fd < 0) {
      if (error == EEXIST) continue;
      errno = error;
      return false;
    }
    struct stat st;
    // fstat gives the new file's identity. If it or fdopen fails, the armed file is removed
    // through AbandonNewFile, keeping the first errno.
    std::FILE* f = fstat(fd, &st) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
      error = errno;
      close(fd);
      file->folder = &folder;
      file->temp = name;
      AbandonNewFile(file);
      errno = error;
      return false;
    }
    file->stream = f;
    file->folder = &folder;
    file->temp = name;
    file->id = IdOf(st);
    return true;
  }
  // Every try met a taken name.
  errno = EEXIST;
  return false;
}

Placed PlaceNewFile(NewFile* file, const fs::path& name, const FileId* keep, int keepCount,
                    bool durable) {
  std::FILE* f = file->stream;
  int fd = fileno(f);
  int dir = Fd(*file->folder);
  // Data is flushed and, when durable, synced before the file takes the name.
  if (std::fflush(f) != 0 || std::ferror(f) || (durable && fsync(fd) != 0))
    return Placed::kCannotWrite;

  // Most names are new: then the file goes in place with one call, and
  // only there is it given the bits of a new file. Nothing stood there, so
  // a failure after this loses nothing of the user's.
  if (renameat2(dir, file->temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    signalArmed = 0;
    file->temp.clear();
    file->stream = nullptr;
    // A new name gets the mode open would give; when that is already 0600, no call is made.
    bool ok = (NewFileMode() == 0600 || fchmod(fd, NewFileMode()) == 0) &&
              (!durable || fsync(fd) == 0);
    int error = errno;
    ok = std::fclose(f) == 0 && ok;
    // Syncing the folder makes the new entry durable. If only that fails, the file stays in place
    // but kCannotWrite is returned.
    if (ok && (!durable || fsync(dir) == 0)) return Placed::kDone;
    if (!ok) {
      // Removed under its final name, which held nothing before this call.
      unlinkat(dir, name.c_str(), 0);
      errno = error;
    }
    return Placed::kCannotWrite;
  }
  // EEXIST means something stands at name; EINVAL and ENOSYS mean the filesystem or kernel lacks
  // RENAME_NOREPLACE. For these, the checks below decide whether a plain rename may replace what
  // stands there.
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return Placed::kCannotPlace;

  struct stat old;
  mode_t mode = NewFileMode();
  if (fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOENT means the name vanished, so the new file keeps the mode of a new file.
    if (errno != ENOENT) return Placed::kCannotPlace;
  } else {
    if (S_ISDIR(old.st_mode)) {
      errno = EISDIR;
      return Placed::kFolderThere;
    }
    // A link to a kept file counts as that file.
    struct stat through = old;
    // If the link's target cannot be reached, the link alone is compared.
    if (S_ISLNK(old.st_mode) && fstatat(dir, name.c_str(), &through, 0) != 0) through = old;
    for (int i = 0; i < keepCount; ++i)
      if (IdOf(old) == keep[i] || IdOf(through) == keep[i]) return Placed::kSameFile;
    if (S_ISREG(old.st_mode)) {
      // Effective IDs decide: a regular file the user could not write is not replaced, even though
      // the folder would allow the rename.
      if (faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES) return Placed::kNotWritable;
        if (errno != ENOENT) return Placed::kCannotPlace;
      }
      struct stat st;
      if (fstat(fd, &st) != 0) return Placed::kCannotWrite;
      // The new file takes the old one's owner and group when it can; EPERM, for a user who may
      // not give files away, is passed over.
      if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
          fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
        return Placed::kCannotWrite;
      // Permission bits carry over: an old 0640 file gives a 0640 new one.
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
  // renameat replaces the old entry in one step, so name shows one file or the other, each whole.
  if (renameat(dir, file->temp.c_str(), dir, name.c_str()) != 0) return Placed::kCannotPlace;
  signalArmed = 0;
  file->temp.clear();
  return !durable || fsync(dir) == 0 ? Placed::kDone : Placed::kCannotWrite;
}

void AbandonNewFile(NewFile* file) {
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  if (!file->temp.empty()) unlinkat(Fd(*file->folder), file->temp.c_str(), 0);
  signalArmed = 0;
  file->temp.clear();
}

// Like the Windows list, but ELOOP, the refusal O_NOFOLLOW gives for a link, also counts as not a
// system error.
bool IsSystemError(int error) {
  return error != ENOENT && error != ENOTDIR && error != EISDIR && error != EINVAL &&
         error != EILSEQ && error != ENAMETOOLONG && error != EEXIST && error != ELOOP;
}

// copy_file_range is Linux's; the POSIX builds this project makes are Linux.
int64_t CopyInKernel(std::FILE* from, std::FILE* to, int64_t n) {
  // Copying starts at from's logical position, and to is flushed so its buffered bytes land before
  // the copied ones.
  off_t in = ftello(from);
  if (in < 0 || std::fflush(to) != 0) return 0;
  int64_t done = 0;
  while (done < n) {
    // A null out-offset writes at to's descriptor position and advances it; in is advanced
    // explicitly.
    ssize_t got = copy_file_range(fileno(from), &in, fileno(to), nullptr,
                                  static_cast<size_t>(n - done), 0);
    // Zero or an error stops the loop, and the bytes not done go through CopyBytes' buffer:
    // n=100000 with 65536 done leaves 34464.
    if (got <= 0) break;
    done += got;
  }
  // The streams learn where their descriptors now stand.
  if (done > 0 && (fseeko(from, in, SEEK_SET) != 0 || fseeko(to, 0, SEEK_CUR) != 0)) return -1;
  return done;
}

#endif

namespace {

void RemoveAndRaise(int sig) {
  // errno is kept across the handler, so interrupted code sees its own.
  int saved = errno;
  if (signalArmed) RemoveInHandler();
  signalArmed = 0;
  // The default action is restored and the signal raised again, so the process ends as that signal
  // would have ended it. On Linux the raised signal waits, blocked, until the handler returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  errno = saved;
}

}  // namespace

// Fills closed standard descriptors before anything else opens a file, then installs the
// ending-signal handlers.
void OpenStandardDescriptors() {
  stdoutWasOpen = OpenDescriptors();
  SetSignalDispositions();
}

// True only if buffered output flushed without error and standard output was open at start.
bool StandardOutputWritten() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) && stdoutWasOpen;
}
