// Where the tools write: every file is written whole beside its name in a
// folder held open, then put in its place.

#ifndef OUTPUT_OUTPUT_FILE_H_
#define OUTPUT_OUTPUT_FILE_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "output/platform.h"

enum class CopyResult { kDone, kCannotRead, kCannotWrite };

// Copies the next n bytes of from to to through one buffer of a fixed size,
// whatever n is.
CopyResult CopyBytes(std::FILE* from, std::FILE* to, int64_t n);

// The folders entries go to, below the working folder. The last one reached
// stays held, so that entries in one folder reach it once.
struct EntryFolders {
  Folder here;
  bool hereHeld = false;
  Folder last;
  std::string lastPart;
  bool lastHeld = false;
};

void OpenEntryFolders(EntryFolders* folders);
void CloseEntryFolders(EntryFolders* folders);

// Splits an entry's name into its folder part and its last part, at the
// last of the host's separators.
void SplitName(std::string_view name, std::string_view* folder, std::string_view* last);

// Holds the folder an entry's name leads to and sets *folder to it.
Reach ReachEntryFolder(EntryFolders* folders, std::string_view part, const Folder** folder);

// The file a new archive replaces, reached once: the folder it is in, held,
// and its name there. Links at the name are followed to a regular file,
// each only where ReadLink may follow it (the kernel's rule for protected
// links).
struct Target {
  Folder folder;
  std::filesystem::path name;
  bool exists = false;
  FileId id;
};

// False, holding nothing, when what path leads to is not a regular file or
// a new name: a dangling link, a link loop, a link that may not be
// followed, a device, a FIFO, a folder, the tool's own standard streams, a
// name Windows reads as a device.
bool FindTarget(const std::filesystem::path& path, Target* target);

#endif  // OUTPUT_OUTPUT_FILE_H_
