// rand_s, the system's random numbers, is declared only when this is.
#define _CRT_RAND_S

#include "output/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tries before giving up on a free temporary name.
constexpr int kTempAttempts = 100;

// Whether a temporary file stands that a signal must remove first.
volatile std::sig_atomic_t signalArmed = 0;

bool stdoutWasOpen = true;

// Random characters after a temporary file's prefix. Names are read
// without case, so letters of one case and digits.
constexpr int kTempRandomChars = 12;

// A file another program holds open is waited for, this long at a time:
// scanners and indexers open new files for a moment. The waits are counted
// for the run, not for each file, so that a run that meets a thousand
// files held for good waits one second in all, not a thousand.
constexpr int kBusyWaits = 50;
constexpr DWORD kBusyWaitMs = 20;
int busyWaitsLeft = kBusyWaits;

bool WaitForHeldFile() {
  if (busyWaitsLeft == 0) return false;
  --busyWaitsLeft;
  Sleep(kBusyWaitMs);
  return true;
}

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

std::wstring FullPath(const fs::path& path) {
  std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(n < full.size() ? n : 0);
  return full;
}

// Paths this long and longer take the \\?\ form (a folder's path must
// leave room for an 8.3 name).
constexpr size_t kLongPath = MAX_PATH - 12;

// A path as the file system calls take it, full where full is set. A long
// one takes the \\?\ form, good for 32 767 characters whatever the
// system's long-path setting; that form is taken as it stands, so it is
// made of the full path, in which Windows has already read "/", "." and "..".
std::wstring Win32(const fs::path& path, bool full = false) {
  const std::wstring& p = path.native();
  if (p.rfind(L"\\\\", 0) == 0 || (!full && p.size() < kLongPath)) return p;
  std::wstring whole = FullPath(path);
  if (whole.empty()) return p;
  return whole.size() < kLongPath || whole.rfind(L"\\\\", 0) == 0 ? whole : L"\\\\?\\" + whole;
}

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
  // In the ANSI code page, as the names printed beside it: a console shows
  // both through WriteConsoleW (see OpenStandardDescriptors).
  std::string bytes;
  ToCodePage(GetACP(), path.native(), false, &bytes);
  return ShownName(bytes.c_str());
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

// Standard output on a console: what the tool prints, in the ANSI code
// page, goes through a pipe to a thread that writes it to the console with
// WriteConsoleW, line by line, so that a name shows whatever the console's
// own code page (chcp). Redirected, the bytes go as they are.
HANDLE consoleOut = INVALID_HANDLE_VALUE;
HANDLE consoleReader = nullptr;  // the thread
HANDLE pipeIn = INVALID_HANDLE_VALUE;
bool consoleFailed = false;

void WriteLine(const std::string& line) {
  std::wstring wide;
  if (!FromCodePage(CP_ACP, 0, line.c_str(), &wide)) wide.assign(line.begin(), line.end());
  for (size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 4096));
    if (!WriteConsoleW(consoleOut, wide.data() + done, n, &written, nullptr) || written == 0) {
      consoleFailed = true;
      return;
    }
    done += written;
  }
}

DWORD WINAPI ReadConsoleLines(void*) {
  std::string line;
  char buf[4096];
  DWORD n;
  while (ReadFile(pipeIn, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (DWORD i = 0; i < n; ++i) {
      line += buf[i];
      // A whole line never ends inside a character.
      if (buf[i] == '\n') {
        WriteLine(line);
        line.clear();
      }
    }
  }
  if (!line.empty()) WriteLine(line);
  return 0;
}

// Ends the console thread once all standard output reached it.
void FinishConsole() {
  if (!consoleReader) return;
  std::fflush(stdout);
  _close(_fileno(stdout));
  WaitForSingleObject(consoleReader, INFINITE);
  CloseHandle(consoleReader);
  consoleReader = nullptr;
}

// Standard output that is closed shows as an error when it is written.
bool OpenDescriptors() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  if (!out || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return true;
  // _dup2 below closes the handle of descriptor 1: the console is kept
  // through a handle of its own.
  HANDLE self = GetCurrentProcess(), pipeOut;
  if (!DuplicateHandle(self, out, self, &consoleOut, 0, FALSE, DUPLICATE_SAME_ACCESS)) return true;
  if (!CreatePipe(&pipeIn, &pipeOut, nullptr, 0)) {
    CloseHandle(consoleOut);
    return true;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(pipeOut), _O_WRONLY | _O_TEXT);
  if (fd < 0 || _dup2(fd, _fileno(stdout)) != 0) {
    if (fd >= 0) _close(fd);
    else CloseHandle(pipeOut);
    CloseHandle(pipeIn);
    CloseHandle(consoleOut);
    return true;
  }
  _close(fd);
  _setmode(_fileno(stdout), _O_TEXT);
  consoleReader = CreateThread(nullptr, 0, ReadConsoleLines, nullptr, 0, nullptr);
  if (!consoleReader) return false;
  // Each line reaches the console as it is printed, and the last before the
  // process ends.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::atexit(FinishConsole);
  return true;
}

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
  return CreateFileW(Win32(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

// True for a reparse point that sends its name elsewhere: a symbolic link,
// a mount point (junction) or another name surrogate. A OneDrive or
// deduplicated file or folder is a reparse point of another kind, and is
// itself. What cannot be told counts as a redirection.
bool Redirects(HANDLE h, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return true;
  return IsReparseTagNameSurrogate(info.ReparseTag) || info.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
         info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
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
  if (Redirects(h, attributes)) return Reach::kLink;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Reach::kNoFolder;
  return Reach::kHeld;
}

void CloseAll(std::vector<intptr_t>* handles) {
  for (intptr_t h : *handles) CloseHandle(reinterpret_cast<HANDLE>(h));
  handles->clear();
}

// The last part of the name the file system keeps for the open file h at
// path: its long name, whatever alias it was opened by. FileNameInfo would
// answer the name the file was opened by; the normalized name is documented
// as the path in which "each short name component has been replaced with
// the corresponding long name component" ([MS-FSCC] 2.4.30
// FileNormalizedNameInformation). Where that class is not served (before
// Windows 8; wine), FindFirstFileW's cFileName is the long name of what
// stands at path: a folder held cannot be renamed meanwhile.
bool StoredName(HANDLE h, const fs::path& path, std::wstring* name) {
  alignas(FILE_NAME_INFO) char buf[sizeof(FILE_NAME_INFO) + 2 * 32768];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
  if (GetFileInformationByHandleEx(h, FileNormalizedNameInfo, info, sizeof buf)) {
    std::wstring whole(info->FileName, info->FileNameLength / sizeof(wchar_t));
    size_t cut = whole.find_last_of(L"\\/");
    *name = cut == std::wstring::npos ? whole : whole.substr(cut + 1);
    return true;
  }
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED)
    return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(Win32(path).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  *name = found.cFileName;
  return true;
}

bool SameLetters(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Opened OpenRegularFile(const fs::path& path, std::FILE** f, FileId* id) {
  DWORD attributes = GetFileAttributesW(Win32(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::kMissing
                                                                          : Opened::kCannotOpen;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Opened::kNotAFile;
  // Shared for reading alone: nobody writes the file while the tool reads
  // it, nor opens it to write while another holds it so.
  HANDLE h = CreateFileW(Win32(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::kMissing
                                                                          : Opened::kCannotOpen;
  }
  if (GetFileType(h) != FILE_TYPE_DISK || !Identify(h, id, nullptr)) {
    CloseHandle(h);
    return Opened::kNotAFile;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Opened::kCannotOpen;
  }
  *f = _fdopen(fd, "rb");
  if (!*f) {
    _close(fd);
    return Opened::kCannotOpen;
  }
  return Opened::kOpen;
}

bool FileLength(std::FILE* f, int64_t* length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), &size)) return false;
  *length = size.QuadPart;
  return true;
}

bool IdentifyStream(std::FILE* f, FileId* id) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  return h != INVALID_HANDLE_VALUE && Identify(h, id, nullptr);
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
    fs::path native = NativePath(part.c_str());
    walked /= native;
    h = OpenFolder(walked, false);
    Reach reach = Classify(h);
    // A part that is only the short alias of a folder of another long name
    // leads where the name does not say.
    std::wstring stored;
    if (reach == Reach::kHeld && !StoredName(h, walked, &stored)) {
      SetErrno(GetLastError());
      reach = Reach::kSystem;
    } else if (reach == Reach::kHeld && !SameLetters(stored, native.wstring())) {
      reach = Reach::kLink;
    }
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
  // A colon in a name reaches a stream of a file ("ZU.NEW:s",
  // "ZU.DAT::$DATA"), never a file that a rename can put in place.
  if (name.native().find(L':') != std::wstring::npos) return Kind::kOther;
  fs::path path = In(folder, name);
  DWORD attributes = GetFileAttributesW(Win32(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    SetErrno(error);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                          : Kind::kError;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  HANDLE h = CreateFileW(Win32(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Gone since: another program's ReplaceFileW moves a file aside for a
    // moment before the new one takes its name.
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                          : Kind::kOther;
  }
  bool disk = GetFileType(h) == FILE_TYPE_DISK && Identify(h, id, nullptr);
  CloseHandle(h);
  return disk ? Kind::kFile : Kind::kOther;
}

Kind OpenInFolder(const Folder& folder, const fs::path& name, std::FILE** f, FileId* id) {
  // Nobody may write the file while it is read; it may be renamed.
  fs::path path = In(folder, name);
  HANDLE h = CreateFileW(Win32(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    SetErrno(error);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                          : Kind::kError;
  }
  DWORD attributes = 0;
  std::wstring stored;
  Kind kind = Kind::kFile;
  if (!Identify(h, id, &attributes)) {
    SetErrno(GetLastError());
    kind = Kind::kError;
  } else if (Redirects(h, attributes)) {
    kind = Kind::kLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    kind = Kind::kFolder;
  } else if (GetFileType(h) != FILE_TYPE_DISK) {
    kind = Kind::kOther;
  } else if (!StoredName(h, path, &stored)) {
    SetErrno(GetLastError());
    kind = Kind::kError;
  } else if (!SameLetters(stored, name.wstring())) {
    kind = Kind::kAlias;
  }
  int fd = kind == Kind::kFile ? _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY)
                               : -1;
  if (fd < 0) {
    CloseHandle(h);
    return kind == Kind::kFile ? Kind::kError : kind;
  }
  if (!(*f = _fdopen(fd, "rb"))) {
    _close(fd);
    return Kind::kError;
  }
  return Kind::kFile;
}

bool ReadLink(const Folder&, const fs::path&, fs::path*) { return false; }

namespace {

// prefix and random characters from the system (rand_s), as mkstemp takes
// them: nobody can take the names a run will try before it tries them.
bool TemporaryName(const char* prefix, std::wstring* name) {
  static const wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  name->assign(prefix, prefix + std::strlen(prefix));
  for (int i = 0; i < kTempRandomChars; ++i) {
    unsigned r;
    if (rand_s(&r) != 0) {
      errno = EIO;
      return false;
    }
    name->push_back(kChars[r % (sizeof kChars / sizeof kChars[0] - 1)]);
  }
  return true;
}

}  // namespace

bool CreateNewFile(const Folder& folder, const char* prefix, NewFile* file) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::wstring name;
    if (!TemporaryName(prefix, &name)) return false;
    fs::path path = In(folder, name);
    // Shared with nobody, and never read-only, so that it can always be
    // removed; it takes the folder's permissions.
    EnterCriticalSection(&placing);
    HANDLE h = CreateFileW(Win32(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
      tempHandle = h;
      tempPath = Win32(path);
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
  return CreateFileW(Win32(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// Looks at what stands at path, through one handle that may delete it,
// before a new file is renamed over it.
// *old is the file's times and attributes, *link whether it redirects,
// *alone whether no other handle was open on it.
Placed Inspect(const fs::path& path, const fs::path& name, const KeptFiles& keep,
               bool* nothingThere, bool* busy, FILE_BASIC_INFO* old, bool* link, bool* alone) {
  *nothingThere = *busy = *link = *alone = false;
  *old = FILE_BASIC_INFO{};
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
      if (known && keep.Has(id)) return Placed::kSameFile;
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
               GetFileInformationByHandleEx(there, FileBasicInfo, old, sizeof *old);
  *link = known && Redirects(there, attributes);
  known = known && (*link || StoredName(there, path, &stored));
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
  if (*link) {
    HANDLE h = CreateFileW(Win32(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      linked = Identify(h, &through, nullptr);
      CloseHandle(h);
    }
  }
  if (keep.Has(id) || (linked && keep.Has(through))) return Placed::kSameFile;
  if (!*link && !SameLetters(stored, name.wstring()))
    return Placed::kOtherName;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    errno = EACCES;
    return Placed::kNotWritable;
  }
  // Attributes alone are opened past any sharing: DELETE is checked.
  HANDLE only = CreateFileW(Win32(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  *alone = only != INVALID_HANDLE_VALUE;
  if (*alone) CloseHandle(only);
  return Placed::kDone;
}

// What a rename loses of the file it replaces and the tool can give the
// new file itself: its creation time and the attributes hidden, system and
// not content indexed (read-only files are not replaced).
bool CarryOver(HANDLE h, const FILE_BASIC_INFO& old) {
  constexpr DWORD kCarried =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic = {};  // a time or attributes of 0 stay as they are
  basic.CreationTime = old.CreationTime;
  if (old.FileAttributes & kCarried)
    basic.FileAttributes = (old.FileAttributes & kCarried) | FILE_ATTRIBUTE_ARCHIVE;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Puts from in place of the file to with ReplaceFileW, which keeps what
// else of it a rename would lose: its ACL, alternate streams, short name
// and object id. wine takes only full paths there, and keeps none of these.
// False where it cannot serve; from then stands under its name still.
bool Replace(const fs::path& from, const fs::path& to) {
  std::wstring fullFrom = Win32(from, true), fullTo = Win32(to, true);
  return !fullFrom.empty() && !fullTo.empty() &&
         ReplaceFileW(fullTo.c_str(), fullFrom.c_str(), nullptr,
                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                      nullptr) != 0;
}

}  // namespace

Placed PlaceNewFile(NewFile* file, const fs::path& name, const KeptFiles& keep,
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
    bool nothingThere, busy, link, alone;
    FILE_BASIC_INFO old;
    Placed seen = Inspect(to, name, keep, &nothingThere, &busy, &old, &link, &alone);
    if (seen == Placed::kNotWritable && busy && WaitForHeldFile()) continue;
    // Gone while it was looked at (moved aside by another's ReplaceFileW):
    // looked at again.
    if (seen == Placed::kCannotPlace && errno == ENOENT && attempt < kTempAttempts) continue;
    if (seen != Placed::kDone) return seen;
    // A OneDrive or deduplicated file is replaced by the rename alone, and
    // so is a file another program holds open (deleting it may share): wine's
    // ReplaceFileW would leave it behind under a name of its own.
    bool aFile = !nothingThere && !link;
    bool plainFile = aFile && alone && !(old.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (file->stream && aFile && !CarryOver(h, old)) {
      SetErrno(GetLastError());
      return Placed::kCannotWrite;
    }
    EnterCriticalSection(&placing);
    if (file->stream) {
      file->stream = nullptr;
      tempHandle = INVALID_HANDLE_VALUE;
      if (std::fclose(f) != 0) {
        LeaveCriticalSection(&placing);
        return Placed::kCannotWrite;
      }
    }
    // Where ReplaceFileW fails, the replaced file may be gone already: the
    // rename then puts the new file in its place all the same.
    DWORD flags = (nothingThere ? 0 : MOVEFILE_REPLACE_EXISTING) |
                  (durable ? MOVEFILE_WRITE_THROUGH : 0);
    bool moved = (plainFile && Replace(from, to)) || MoveFileExW(Win32(from).c_str(), Win32(to).c_str(), flags);
    DWORD error = GetLastError();
    if (moved) signalArmed = 0;
    LeaveCriticalSection(&placing);
    if (moved) {
      file->temp.clear();
      return Placed::kDone;
    }
    SetErrno(error);
    // A name taken since it was looked at is looked at again. A file the
    // runner may not write was refused above, unwaited, when opening it to
    // delete was denied; denied now, just after that open was granted,
    // another program holds it open, as a scanner does or a run beside this
    // one, and it is waited for.
    bool taken = nothingThere && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                (error == ERROR_ACCESS_DENIED && !nothingThere);
    if ((taken && attempt < kTempAttempts) || (held && WaitForHeldFile())) continue;
    return held || error == ERROR_ACCESS_DENIED ? Placed::kNotWritable : Placed::kCannotPlace;
  }
}

void AbandonNewFile(NewFile* file) {
  EnterCriticalSection(&placing);
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  tempHandle = INVALID_HANDLE_VALUE;
  bool removed = file->temp.empty() ||
                 DeleteFileW(Win32(In(*file->folder, file->temp)).c_str()) ||
                 GetLastError() == ERROR_FILE_NOT_FOUND;
  signalArmed = 0;
  LeaveCriticalSection(&placing);
  if (removed) file->temp.clear();
}

bool IsSystemError(int error) {
  return error != ENOENT && error != ENOTDIR && error != EISDIR && error != EINVAL &&
         error != EILSEQ && error != ENAMETOOLONG && error != EEXIST;
}

int64_t CopyInKernel(std::FILE*, std::FILE*, int64_t) { return 0; }

bool OpenStandardDescriptors() {
  stdoutWasOpen = OpenDescriptors();
  SetSignalDispositions();
  return true;
}

bool StandardOutputWritten() {
  bool written = std::fflush(stdout) == 0 && !std::ferror(stdout) && stdoutWasOpen;
  FinishConsole();
  return written && !consoleFailed;
}

std::string NameKey(const std::string& path) {
  std::wstring wide;
  FromCodePage(CP_UTF8, 0, path.c_str(), &wide);
  std::u16string key = WindowsNameKey(Utf16(wide));
  std::string bytes;
  ToCodePage(CP_UTF8, std::wstring(key.begin(), key.end()), false, &bytes);
  return bytes;
}

namespace {

// C1 controls and the bidirectional overrides and isolates, which a
// terminal would act on.
bool IsHiddenControl(wchar_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string ShownName(const char* name) {
  std::string shown;
  size_t length = std::strlen(name);
  for (size_t at = 0; at < length;) {
    // One character: the fewest bytes the code page reads as one. A byte
    // that starts none is shown as Printable shows a byte.
    size_t n = 1;
    wchar_t wide[2];
    int units = 0;
    for (size_t k = 1; k <= 4 && at + k <= length && units <= 0; ++k) {
      units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name + at, static_cast<int>(k),
                                  wide, 2);
      if (units > 0) n = k;
    }
    std::string bytes(name + at, n);
    at += n;
    if (units == 1 && IsHiddenControl(wide[0])) {
      for (unsigned char c : bytes) {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", c);
        shown += octal;
      }
    } else {
      shown += n == 1 ? Printable(bytes.c_str()) : bytes;
    }
  }
  return shown;
}
