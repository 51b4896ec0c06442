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

// Whether a temporary file stands that a signal must remove first.
volatile std::sig_atomic_t signalArmed = 0;

bool stdoutWasOpen = true;

// A counter, not a random number, names temporary files: creation is
// exclusive, so a name taken by anyone else only costs another try.
unsigned tempCounter = 0;

}  // namespace

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <vector>

namespace {

// A file another program holds open is waited for this many times, this
// long each, before the tool gives up on its name: scanners and indexers
// open new files for a moment.
constexpr int kBusyTries = 50;
constexpr DWORD kBusyWaitMs = 20;

// Ctrl-C, Ctrl-Break and closing the console window reach the tool on a
// thread of their own. This lock keeps that thread from removing the
// temporary file while the tool places it; the thread takes the lock and
// never gives it back, since the process ends.
CRITICAL_SECTION placing;
HANDLE tempHandle = INVALID_HANDLE_VALUE;  // the temporary file, while open
std::wstring tempPath;

BOOL WINAPI OnConsoleEvent(DWORD) {
  EnterCriticalSection(&placing);
  if (signalArmed && tempHandle != INVALID_HANDLE_VALUE) {
    // Removed through the tool's own handle, when the process closes it.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(tempHandle, FileDispositionInfo, &disposition, sizeof disposition);
  } else if (signalArmed) {
    DeleteFileW(tempPath.c_str());
  }
  // As the system's own handler would, but now, without flushing streams
  // that the tool's thread may hold.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

fs::path In(const Folder& folder, const fs::path& name) { return folder.path / name; }

// errno for a Windows error, so that IsSystemError judges both systems
// alike: a name that cannot hold a file, or a failure of the system.
void SetErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: errno = EINVAL; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    case ERROR_WRITE_PROTECT: errno = EROFS; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_TOO_MANY_OPEN_FILES: errno = EMFILE; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: errno = ENOMEM; break;
    default: errno = EIO; break;
  }
}

}  // namespace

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
  if (text.empty()) return true;
  // UTF-8 and UTF-7 take neither the flag nor a default character: every
  // character has a form there.
  bool unicode = cp == CP_UTF8 || cp == CP_UTF7;
  DWORD flags = unicode ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* used = unicode ? nullptr : &usedDefault;
  const char* fallback = unicode ? nullptr : "?";
  int length = static_cast<int>(text.size());
  int size = WideCharToMultiByte(cp, flags, text.data(), length, nullptr, 0, fallback, used);
  if (size <= 0) return false;
  bytes->resize(static_cast<size_t>(size));
  if (WideCharToMultiByte(cp, flags, text.data(), length, bytes->data(), size, fallback, used) !=
      size)
    return false;
  return !(exact && usedDefault);
}

// bytes in code page cp, flags as MultiByteToWideChar takes them.
bool FromCodePage(UINT cp, DWORD flags, const char* bytes, std::wstring* text) {
  text->clear();
  if (!*bytes) return true;
  int size = MultiByteToWideChar(cp, flags, bytes, -1, nullptr, 0);
  if (size <= 0) return false;
  text->resize(static_cast<size_t>(size));
  if (MultiByteToWideChar(cp, flags, bytes, -1, text->data(), size) != size) return false;
  text->resize(static_cast<size_t>(size - 1));
  return true;
}

std::u16string Utf16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::vector<fs::path> Arguments(int, char*[]) {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info = {0};
  std::vector<fs::path> args;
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
  return Printable(bytes.c_str());
}

bool NameBytes(const fs::path& path, std::string* bytes) {
  // By number: the ANSI code page may be UTF-8, which takes other flags.
  return ToCodePage(GetACP(), path.native(), true, bytes);
}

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

bool Identify(HANDLE h, FileId* id, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (attributes) *attributes = info.dwFileAttributes;
  return true;
}

bool SetSignalDispositions() {
  InitializeCriticalSection(&placing);
  return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

// A folder is opened without delete sharing, so that while the tool holds
// it nobody can rename, move or remove it.
HANDLE OpenFolder(const fs::path& path, bool followLink) {
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

Reach Classify(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    SetErrno(error);
    return errno == ENOENT || errno == EINVAL || errno == ENAMETOOLONG ? Reach::kNoFolder
                                                                       : Reach::kSystem;
  }
  FileId id;
  DWORD attributes;
  if (!Identify(h, &id, &attributes)) {
    SetErrno(GetLastError());
    return Reach::kSystem;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Reach::kLink;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Reach::kNoFolder;
  return Reach::kHeld;
}

void CloseAll(std::vector<intptr_t>* handles) {
  for (intptr_t h : *handles) CloseHandle(reinterpret_cast<HANDLE>(h));
  handles->clear();
}

// The last part of the name the file system keeps for an open file: its
// long name, whatever alias it was opened by.
bool StoredName(HANDLE h, std::wstring* name) {
  alignas(FILE_NAME_INFO) char buf[sizeof(FILE_NAME_INFO) + 2 * 32768];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof buf)) return false;
  std::wstring path(info->FileName, info->FileNameLength / sizeof(wchar_t));
  size_t cut = path.find_last_of(L"\\/");
  *name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  return true;
}

bool SameLetters(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Opened OpenRegularFile(const fs::path& path, std::FILE** f, FileId* id) {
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
  if (GetFileType(h) != FILE_TYPE_DISK || !Identify(h, id, nullptr)) {
    std::fclose(*f);
    *f = nullptr;
    return Opened::kNotAFile;
  }
  return Opened::kOpen;
}

bool IsStandardStream(const FileId& id) {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    FileId other;
    if (h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
        Identify(h, &other, nullptr) && other == id)
      return true;
  }
  return false;
}

bool HoldWorkingFolder(Folder* folder) {
  HANDLE h = OpenFolder(L".", true);
  if (Classify(h) != Reach::kHeld) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return false;
  }
  folder->path = L".";
  folder->handle = reinterpret_cast<intptr_t>(h);
  return true;
}

// Each folder on the way stays held with the last, so that none of them
// can be exchanged for a link while entries are written below it.
Reach HoldFolder(const Folder& from, std::string_view relative, Folder* to) {
  fs::path walked = from.path;
  std::vector<intptr_t> way;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (size_t start = 0; start < relative.size();) {
    size_t end = std::min(relative.find_first_of(kHostSeparators, start), relative.size());
    std::string part(relative.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (h != INVALID_HANDLE_VALUE) way.push_back(reinterpret_cast<intptr_t>(h));
    walked /= NativePath(part.c_str());
    h = OpenFolder(walked, false);
    Reach reach = Classify(h);
    if (reach != Reach::kHeld) {
      int error = errno;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      CloseAll(&way);
      errno = error;
      return reach;
    }
  }
  if (h == INVALID_HANDLE_VALUE) h = OpenFolder(walked, false);
  Reach reach = Classify(h);
  if (reach != Reach::kHeld) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    CloseAll(&way);
    return reach;
  }
  to->path = walked;
  to->handle = reinterpret_cast<intptr_t>(h);
  to->way = std::move(way);
  return Reach::kHeld;
}

Reach HoldFolderAt(const Folder& from, const fs::path& path, Folder* to) {
  fs::path walked = path.empty() ? from.path : path.is_absolute() ? path : from.path / path;
  HANDLE h = OpenFolder(walked, true);
  Reach reach = Classify(h);
  if (reach == Reach::kLink) reach = Reach::kHeld;  // as typed: links followed
  if (reach != Reach::kHeld) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return reach;
  }
  to->path = walked;
  to->handle = reinterpret_cast<intptr_t>(h);
  to->way.clear();
  return Reach::kHeld;
}

void ReleaseFolder(Folder* folder) {
  if (folder->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(folder->handle));
  folder->handle = -1;
  CloseAll(&folder->way);
}

Kind LookUp(const Folder& folder, const fs::path& name, FileId* id) {
  fs::path path = In(folder, name);
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    SetErrno(error);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                          : Kind::kError;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Kind::kOther;
  bool disk = GetFileType(h) == FILE_TYPE_DISK && Identify(h, id, nullptr);
  CloseHandle(h);
  return disk ? Kind::kFile : Kind::kOther;
}

bool ReadLink(const Folder&, const fs::path&, fs::path*) { return false; }

bool CreateNewFile(const Folder& folder, const char* prefix, NewFile* file) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::wstring name(prefix, prefix + std::strlen(prefix));
    name += std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(tempCounter++);
    fs::path path = In(folder, name);
    // Shared with nobody, and never read-only, so that it can always be
    // removed; it takes the folder's permissions.
    EnterCriticalSection(&placing);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
      tempHandle = h;
      tempPath = path.wstring();
      signalArmed = 1;
    }
    LeaveCriticalSection(&placing);
    if (h == INVALID_HANDLE_VALUE) {
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      SetErrno(error);
      return false;
    }
    file->folder = &folder;
    file->temp = name;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    std::FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!f) {
      int failure = errno;
      EnterCriticalSection(&placing);
      if (f) std::fclose(f);
      else if (fd >= 0) _close(fd);
      else CloseHandle(h);
      tempHandle = INVALID_HANDLE_VALUE;
      LeaveCriticalSection(&placing);
      AbandonNewFile(file);
      errno = failure;
      return false;
    }
    file->stream = f;
    return true;
  }
  errno = EEXIST;
  return false;
}

namespace {

HANDLE OpenThere(const fs::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// Looks at what stands at path, through one handle that may delete it,
// before a new file is renamed over it.
Placed Inspect(const fs::path& path, const fs::path& name, const FileId* keep, int keepCount,
               bool* nothingThere, bool* busy) {
  *nothingThere = *busy = false;
  HANDLE there = OpenThere(path, DELETE | FILE_READ_ATTRIBUTES);
  if (there == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      *nothingThere = true;
      return Placed::kDone;
    }
    // Open elsewhere without delete sharing (the archive this tool reads,
    // or another program's file), or not the runner's to replace.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      FileId id;
      HANDLE look = OpenThere(path, FILE_READ_ATTRIBUTES);
      bool known = look != INVALID_HANDLE_VALUE && Identify(look, &id, nullptr);
      if (look != INVALID_HANDLE_VALUE) CloseHandle(look);
      for (int i = 0; known && i < keepCount; ++i)
        if (id == keep[i]) return Placed::kSameFile;
      *busy = error == ERROR_SHARING_VIOLATION;
      SetErrno(error);
      return Placed::kNotWritable;
    }
    SetErrno(error);
    return Placed::kCannotPlace;
  }
  FileId id, through;
  DWORD attributes = 0;
  std::wstring stored;
  bool known = Identify(there, &id, &attributes) &&
               ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || StoredName(there, &stored));
  DWORD error = GetLastError();
  CloseHandle(there);
  if (!known) {
    SetErrno(error);
    return Placed::kCannotPlace;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return Placed::kFolderThere;
  }
  // A link to a kept file counts as that file.
  bool linked = false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      linked = Identify(h, &through, nullptr);
      CloseHandle(h);
    }
  }
  for (int i = 0; i < keepCount; ++i)
    if (id == keep[i] || (linked && through == keep[i])) return Placed::kSameFile;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !SameLetters(stored, name.wstring()))
    return Placed::kOtherName;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    errno = EACCES;
    return Placed::kNotWritable;
  }
  return Placed::kDone;
}

}  // namespace

Placed PlaceNewFile(NewFile* file, const fs::path& name, const FileId* keep, int keepCount,
                    bool durable) {
  std::FILE* f = file->stream;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (std::fflush(f) != 0 || std::ferror(f)) return Placed::kCannotWrite;
  if (durable && !FlushFileBuffers(h)) {
    SetErrno(GetLastError());
    return Placed::kCannotWrite;
  }
  fs::path from = In(*file->folder, file->temp), to = In(*file->folder, name);
  for (int attempt = 1;; ++attempt) {
    bool nothingThere, busy;
    Placed seen = Inspect(to, name, keep, keepCount, &nothingThere, &busy);
    if (seen == Placed::kNotWritable && busy && attempt < kBusyTries) {
      Sleep(kBusyWaitMs);
      continue;
    }
    if (seen != Placed::kDone) return seen;
    EnterCriticalSection(&placing);
    if (file->stream) {
      file->stream = nullptr;
      tempHandle = INVALID_HANDLE_VALUE;
      if (std::fclose(f) != 0) {
        LeaveCriticalSection(&placing);
        return Placed::kCannotWrite;
      }
    }
    DWORD flags = (nothingThere ? 0 : MOVEFILE_REPLACE_EXISTING) |
                  (durable ? MOVEFILE_WRITE_THROUGH : 0);
    bool moved = MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
    DWORD error = GetLastError();
    if (moved) signalArmed = 0;
    LeaveCriticalSection(&placing);
    if (moved) {
      file->temp.clear();
      return Placed::kDone;
    }
    SetErrno(error);
    bool taken = nothingThere && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if ((taken || held) && attempt < kBusyTries) {
      if (held) Sleep(kBusyWaitMs);
      continue;
    }
    return held ? Placed::kNotWritable : Placed::kCannotPlace;
  }
}

void AbandonNewFile(NewFile* file) {
  EnterCriticalSection(&placing);
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  tempHandle = INVALID_HANDLE_VALUE;
  if (!file->temp.empty()) DeleteFileW(In(*file->folder, file->temp).c_str());
  signalArmed = 0;
  LeaveCriticalSection(&placing);
  file->temp.clear();
}

bool IsSystemError(int error) {
  return error != ENOENT && error != ENOTDIR && error != EISDIR && error != EINVAL &&
         error != EILSEQ && error != ENAMETOOLONG && error != EEXIST;
}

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

bool ReadLink(const Folder& folder, const fs::path& name, fs::path* to) {
  char buf[4096];
  ssize_t n = readlinkat(Fd(folder), name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return false;
  *to = fs::path(std::string(buf, static_cast<size_t>(n)));
  return true;
}

namespace {

// A file made unnamed (O_TMPFILE) needs no name until it is whole: nothing
// of it is left behind, whatever ends the tool, and a new name costs one
// link. Nobody else can open it, so it is made with the bits of a new file
// at once. Where the file system or the system lacks it, or /proc for the
// link, files are made under a temporary name instead.
bool unnamedWorks = true;

bool UnnamedFiles() {
  static const bool haveProc = faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
  return haveProc && unnamedWorks;
}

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
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

// Creates a file under a fresh temporary name in dir, or with fd >= 0 links
// that unnamed file there, and registers the name for the signal handler
// with the ending signals blocked, so that no signal comes between. Returns
// the file's descriptor.
int NameBeside(int dir, const char* prefix, int fd, std::string* temp) {
  static const long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char name[sizeof signalName];
    std::snprintf(name, sizeof name, "%s%ld-%x", prefix, pid, tempCounter++);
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

Placed PlaceNewFile(NewFile* file, const fs::path& name, const FileId* keep, int keepCount,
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
    if (ok && (!durable || fsync(dir) == 0)) return Placed::kDone;
    if (!ok) {
      unlinkat(dir, name.c_str(), 0);
      errno = error;
    }
    return Placed::kCannotWrite;
  }
  if (errno != EEXIST && (unnamed || (errno != EINVAL && errno != ENOSYS)))
    return Placed::kCannotPlace;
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
    if (errno != ENOENT) return Placed::kCannotPlace;
  } else {
    if (S_ISDIR(old.st_mode)) {
      errno = EISDIR;
      return Placed::kFolderThere;
    }
    // A link to a kept file counts as that file.
    struct stat through = old;
    if (S_ISLNK(old.st_mode) && fstatat(dir, name.c_str(), &through, 0) != 0) through = old;
    for (int i = 0; i < keepCount; ++i)
      if (IdOf(old) == keep[i] || IdOf(through) == keep[i]) return Placed::kSameFile;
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
  return !durable || fsync(dir) == 0 ? Placed::kDone : Placed::kCannotWrite;
}

void AbandonNewFile(NewFile* file) {
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  if (!file->temp.empty()) unlinkat(Fd(*file->folder), file->temp.c_str(), 0);
  signalArmed = 0;
  file->temp.clear();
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

#endif

void OpenStandardDescriptors() {
  stdoutWasOpen = OpenDescriptors();
  SetSignalDispositions();
}

bool StandardOutputWritten() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) && stdoutWasOpen;
}
