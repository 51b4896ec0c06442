// Which file is an entry's. Every tool asks here, in table order, so that
// zuget, zuput, zusync, zudiff and zulist can never disagree about it.
//
// An entry's file is the file zuget writes for it: the name read and judged
// as EntryPath reads and judges it, its folders held as EntryFolders holds
// them (never through a link), its last part looked at without following a
// link. Where entries of different names reach one file (a.txt and A.TXT
// where the file system folds case), the first in table order owns it;
// entries of exactly the same name share it. The archive is no entry's.

#ifndef OUTPUT_ENTRY_FILES_H_
#define OUTPUT_ENTRY_FILES_H_

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "archive/dat_table.h"
#include "output/output_file.h"
#include "output/platform.h"

enum class EntryFile {
  kFile,      // a regular file the entry owns
  kMissing,   // nothing stands at the name
  kNoFolder,  // a folder part is missing or is not a folder
  kUnsafe,    // a name zuget refuses, or a folder part that is a link: "Unsafe name."
  kSameFile,  // the archive, or a file an earlier entry of another name owns: "Same file."
  kNotAFile,  // a link, a folder, a FIFO or a device stands at the name
  kSystem,    // the system failed: errno says why
};

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>()(id.index ^ (id.volume * 0x9E3779B97F4A7C15ull));
  }
};

// The entries' files of one archive, for one run.
struct EntryFiles {
  const DatEntry* table = nullptr;
  FileId archive;
  EntryFolders folders;
  std::unordered_map<FileId, int, FileIdHash> owners;  // file -> first entry that reached it
};

void OpenEntryFiles(const DatEntry* table, const FileId& archive, EntryFiles* files);
void CloseEntryFiles(EntryFiles* files);

// Where entry i's file goes, for a writer: its folder held and its last
// part. Looks at nothing there: what stands at the name is for the writer's
// PlaceNewFile to judge, keeping what NotEntrys says. kFile sets *folder
// and *last.
EntryFile ReachEntryFile(EntryFiles* files, int i, const Folder** folder,
                         std::filesystem::path* last);

// True when file id may not be entry i's: the archive, or a file an earlier
// entry of another name owns.
bool NotEntrys(const EntryFiles& files, int i, const FileId& id);

// Where entry i's file is, and what stands there. Opens and claims
// nothing. kFile, kMissing and kNotAFile set *folder and *last; kFile also
// *id.
EntryFile FindEntryFile(EntryFiles* files, int i, const Folder** folder,
                        std::filesystem::path* last, FileId* id);

// Opens entry i's file for reading, once, not through a link and without
// blocking on a FIFO or a device. kFile leaves *f open on it and *id set,
// and the file is the entry's from now on.
EntryFile OpenEntryFile(EntryFiles* files, int i, std::FILE** f, FileId* id);

// The file id is entry i's from now on, unless an earlier entry has it
// (zuget once it has put a new file in place; zuput for a file it found).
void ClaimEntryFile(EntryFiles* files, int i, const FileId& id);

// True when typed, a name as typed on the command line in its u8string()
// spelling, names the entry called name: the same bytes on POSIX; on
// Windows the same UTF-16 name (in UTF-8) as zuget reads name in the ANSI
// code page, whatever bytes typed would take. A name zuget refuses is named
// by nothing.
bool TypedNameIs(const std::string& typed, const char* name);

#endif  // OUTPUT_ENTRY_FILES_H_
