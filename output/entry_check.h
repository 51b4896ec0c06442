// An entry's data against the entry's file, for zusync and zudiff: the one
// comparison both make, reading each file once.

#ifndef OUTPUT_ENTRY_CHECK_H_
#define OUTPUT_ENTRY_CHECK_H_

#include <cstdint>
#include <cstdio>

#include "archive/dat_table.h"
#include "output/entry_files.h"
#include "output/platform.h"

enum class Check {
  kSame,               // the file holds the entry's bytes
  kDiffers,            // the file holds other bytes
  kNoFile,             // nothing stands at the name
  kUnsafe,             // a name zuget refuses: "Unsafe name."
  kSameFile,           // the archive, or an earlier entry's file: "Same file."
  kCannotRead,         // no regular file, or one that cannot be read: "File cannot read."
  kChanged,            // the file changed size while it was read: "File changed."
  kTooLarge,           // the file would not fit in room
  kCannotReadArchive,
  kCannotWrite,
};

// Entry i's data against its file. *position is where the archive stream
// stands, -1 when unknown; it is sought only when it stands elsewhere.
//
// Without out, a file of another length than the entry's is not read. With
// out, the entry's new data is written there: the file's bytes where there
// is a file, compared on the way, else the entry's own; a file longer than
// room is refused before anything of it is written. *length is the file's
// length for kSame and kDiffers, and *id which file it is.
Check CheckEntry(EntryFiles* files, std::FILE* archive, int64_t* position, const DatEntry* table,
                 int i, std::FILE* out, int64_t room, int64_t* length, FileId* id);

// The line's text that both tools print for check with the entry's name,
// nullptr for none.
const char* CheckLine(Check check);

// "N of M entries changed, K without a file."
void PrintCount(int changed, int entries, int withoutFile);

#endif  // OUTPUT_ENTRY_CHECK_H_
