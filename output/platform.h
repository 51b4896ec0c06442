// What only the operating system can do. Each function has one
// implementation per platform: platform_posix.cc and platform_windows.cc.
//
// Files are written only into a folder the tool holds open: it is reached
// once, never through a link, and every later call names a file in it, so
// that no path is looked up twice and no check is apart from the call it
// guards.

#ifndef OUTPUT_PLATFORM_H_
#define OUTPUT_PLATFORM_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output/names.h"

// The bytes that separate the folders of a name in EntryPath's spelling.
extern const char kHostSeparators[];

// The command line, the tool's own name first, as typed: on Windows from the
// UTF-16 command line, never through the ANSI code page; on POSIX the bytes.
std::vector<std::filesystem::path> Arguments(int argc, char* argv[]);

// A typed path as a console line shows it: on POSIX Printable of its bytes;
// on Windows converted to the console's code page without best fit, a
// character it cannot show as "?", then escaped as Printable does.
std::string ShownPath(const std::filesystem::path& path);

// Sets *bytes to path in the bytes of an entry's Name. On Windows that is
// the ANSI code page, without best fit: false when path has no exact form
// there, so that it matches no entry.
bool NameBytes(const std::filesystem::path& path, std::string* bytes);

// Reads an entry's Name once the way the system reads it (on Windows from
// the ANSI code page into UTF-16) and applies the system's name rules to
// what it read. Sets *path to the name as NativePath takes it: on POSIX the
// bytes themselves, on Windows the UTF-16 name in UTF-8, which no code
// page's trail byte can split. False for a name that is no text in that
// code page or that the rules refuse: "Unsafe name.".
bool EntryPath(const char* name, std::string* path);

// A name in EntryPath's spelling as the file system functions take it.
std::filesystem::path NativePath(const char* path);

// True when Windows reads the last part of path as a device, with or without
// a colon or a stream after it (see NamesWindowsDevice). Never on POSIX,
// where what stands at the path tells.
bool IsDeviceName(const std::filesystem::path& path);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no file the tool opens later takes one of them, and sets the
// signal dispositions the tools need. Call first; false, and the run
// fails, where a closed one cannot be opened so (no /dev/null).
bool OpenStandardDescriptors();

// Flushes standard output. False when it was closed at the start or
// anything printed could not be written: a full disk, a closed pipe.
bool StandardOutputWritten();

// Which file an open stream or a name is, whatever the path to it.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
};

enum class Opened {
  kOpen,
  kMissing,     // nothing by that name
  kCannotOpen,  // there, but it cannot be opened
  kNotAFile,    // a folder, a FIFO, a device
  kCannotRead,
};

// Opens path for reading in binary mode without blocking on a FIFO or a
// device, and keeps it open only if it is a regular file.
Opened OpenRegularFile(const std::filesystem::path& path, std::FILE** f, FileId* id);

// The length of the file f is open on, as the system tells it now.
bool FileLength(std::FILE* f, int64_t* length);

// Which file an open stream is.
bool IdentifyStream(std::FILE* f, FileId* id);

// True when descriptor 0, 1 or 2 is the file id.
bool IsStandardStream(const FileId& id);

// A folder held open. Its handle is a descriptor on POSIX; on Windows a
// handle that keeps it from being moved, with the path it was reached by
// and the handles of the folders on the way, held for the same reason.
struct Folder {
  intptr_t handle = -1;
  std::filesystem::path path;
  std::vector<intptr_t> way;
};

enum class Reach {
  kHeld,
  kLink,      // a part is a symbolic link or another kind of redirection
  kNoFolder,  // a part is missing or is not a folder
  kSystem,    // the system failed: see errno
};

bool HoldWorkingFolder(Folder* folder);
// Holds the folder relative (parts split by kHostSeparators) below from,
// reached one part at a time, never through a link. relative may be empty.
Reach HoldFolder(const Folder& from, std::string_view relative, Folder* to);
// Holds the folder that path (as typed, links followed) names.
Reach HoldFolderAt(const Folder& from, const std::filesystem::path& path, Folder* to);
void ReleaseFolder(Folder* folder);

enum class Kind {
  kMissing,
  kFile,
  kLink,
  kFolder,
  kOther,
  kAlias,  // the name is only the short alias of a file of another name (Windows)
  kError,  // the system failed: see errno
};

// What stands at name in folder, not following a link.
Kind LookUp(const Folder& folder, const std::filesystem::path& name, FileId* id);
// Opens name in folder for reading, not through a link and without blocking
// on a FIFO or a device; kFile leaves *f open on the regular file there.
Kind OpenInFolder(const Folder& folder, const std::filesystem::path& name, std::FILE** f,
                  FileId* id);
// Where the link at name in folder leads, as stored in it. False for a link
// the kernel's rule for protected links would not follow, whether or not
// the kernel enforces it: one owned by neither the runner nor, in a sticky
// folder everyone may write, the folder's owner.
bool ReadLink(const Folder& folder, const std::filesystem::path& name, std::filesystem::path* to);

// A private file being written in a held folder, to be put in place of a
// name there once it is whole.
struct NewFile {
  std::FILE* stream = nullptr;
  const Folder* folder = nullptr;
  const char* prefix = nullptr;
  std::filesystem::path temp;  // empty while the file has no name
};

// Creates a new file in folder that nobody else can open: on Linux without
// a name where the file system and a procfs /proc can, else named prefix
// and characters nobody can guess (on Windows a counter), exclusively, not
// through a link, readable by its owner alone. Whenever it has that
// temporary name, until it is placed or abandoned, a signal that ends the
// tool removes it first.
bool CreateNewFile(const Folder& folder, const char* prefix, NewFile* file);

enum class Placed {
  kDone,
  kSameFile,     // what stands at the name is a file that must be kept
  kFolderThere,  // a folder stands at the name
  kOtherName,    // the name is another file's short alias (Windows)
  kNotWritable,  // a file the runner may not write stands at the name
  kNameRefused,  // a look-up of the name says it cannot hold a file
  kCannotWrite,  // flushing, syncing or closing the new file failed
  kCannotPlace,  // the link or rename into place failed: the system failed
  kNotSynced,    // placed, and what stood there is gone, but the folder's
                 // sync failed: not known to be on disk
};

// The files a new file must never replace: the count in ids, and those
// for which kept, where there is one, is true.
struct KeptFiles {
  const FileId* ids = nullptr;
  int count = 0;
  std::function<bool(const FileId&)> kept;
  bool Has(const FileId& id) const {
    for (int i = 0; i < count; ++i)
      if (ids[i] == id) return true;
    return kept && kept(id);
  }
};

// Flushes and closes the new file and puts it in place of name in its
// folder: linked in or renamed over it. It takes the permission bits (never
// setuid, setgid or sticky) and, where the runner may give them, the owner
// and group of the file it replaces, or the bits a new file gets. durable
// syncs the file first and the folder after. A folder, a file the runner
// may not write, a file keep has, or a file that name is
// only an alias of is not replaced. In place, the file is the one it was
// (IdentifyStream). Sets errno when the outcome is a failure.
Placed PlaceNewFile(NewFile* file, const std::filesystem::path& name, const KeptFiles& keep,
                    bool durable);

// Closes and removes the new file; whatever stands at its name stays.
// Where its temporary name cannot be removed (an append-only folder), temp
// still holds it.
void AbandonNewFile(NewFile* file);

// For the errno value error of a failed look-up of a name, and only
// there: true when the system failed (no permission, an I/O error, ...),
// false when the name cannot hold a file (a missing folder, a name the
// file system does not take). Any other call's failure is the system's,
// whatever its errno.
bool IsSystemError(int error);

// Copies up to n bytes from from's position to to's in the kernel, without
// passing them through the process, and leaves both streams just past what
// was copied. Returns the bytes copied: fewer than n, down to 0, where the
// system cannot copy this way or an error stopped it, and the caller copies
// the rest itself, meeting that error if it is one. -1 when the streams
// cannot be set past what was copied.
int64_t CopyInKernel(std::FILE* from, std::FILE* to, int64_t n);

// The spelling under which the system compares path, in EntryPath's
// spelling (a typed path's u8string() is in it too): two paths of one key
// reach one file in any folder. On POSIX PosixNameKey of the bytes; on
// Windows WindowsNameKey of the UTF-16 name, in UTF-8.
std::string NameKey(const std::string& path);

// An entry's Name as a console line shows it. On POSIX Printable of the
// bytes. On Windows each character as read in the ANSI code page is judged
// (a control, a C1 control, a bidirectional override or isolate is shown
// as its bytes in octal, "\n", "\t" and "\r" as Printable shows them) and
// every other character is shown as its bytes.
std::string ShownName(const char* name);

#endif  // OUTPUT_PLATFORM_H_
