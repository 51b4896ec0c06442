// Where the tools write: an entry's file replaces whatever stood under its
// name, and a new archive replaces the old one whole or not at all.

#ifndef OUTPUT_OUTPUT_FILE_H_
#define OUTPUT_OUTPUT_FILE_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>

// True when both paths name one existing file, through any spelling, hard
// link or symbolic link. other is the path that may not exist yet.
bool IsSameFile(const char* path, const char* other);

// True when a folder part of name is a symbolic link, wherever it points.
bool PassesThroughLink(const char* name);

enum class CreateFailure {
  kName,    // the name cannot hold a file: a missing folder, a directory there
  kSystem,  // the system cannot create one now: no space, read-only, ...
  kKept,    // what stands there is the file keep names
};

// Creates a new empty regular file at name, exclusively, so that nothing is
// ever written through what stood there. Whatever non-directory stands there
// (a file, a link, a FIFO, a device) is removed first, unless it is the file
// keep names, under any spelling or link. A directory is never removed.
// Returns nullptr and sets *failure when no file was created.
std::FILE* CreateReplacing(const char* name, const char* keep, CreateFailure* failure);

enum class CopyResult { kDone, kCannotRead, kCannotWrite };

// Copies the next n bytes of from to to through one buffer of a fixed size,
// whatever n is.
CopyResult CopyBytes(std::FILE* from, std::FILE* to, int64_t n);

// A file written beside the one it replaces, renamed over it when whole.
struct NewFile {
  std::FILE* stream = nullptr;
  std::filesystem::path temp;    // the file being written
  std::filesystem::path target;  // the file it replaces, links followed
};

// Sets *target to the file a new file at path replaces: path itself, or
// where its symbolic links lead. False when what stands there is not a
// regular file once links are followed (a device, a FIFO, a folder), or on
// Windows a name that Windows reads as a device.
bool FindTarget(const char* path, std::filesystem::path* target);

// Creates file->temp exclusively in target's folder, with the permission
// bits of an existing target, and removes it if a signal ends the tool.
bool OpenNewFile(const std::filesystem::path& target, NewFile* file);

// Flushes, syncs to the disk and closes the new file, then renames it over
// its target. On failure the new file is removed and the target is as it was.
bool CommitNewFile(NewFile* file);

// Closes and removes the new file; the target is as it was.
void AbandonNewFile(NewFile* file);

#endif  // OUTPUT_OUTPUT_FILE_H_
