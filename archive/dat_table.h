// The entry table of a DAT archive, loaded and checked once for both tools.

#ifndef ARCHIVE_DAT_TABLE_H_
#define ARCHIVE_DAT_TABLE_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "archive/dat_format.h"
#include "output/platform.h"

struct DatEntry {
  int32_t Offset;
  char Name[kNameSize];  // all 13 bytes as stored
};

// Opens the archive at path, prints "File %s Open." and "Head:%X", then
// loads the table up to and including the terminator and checks it: every
// Name holds a NUL, the first Offset lies at or past the table's end, and no
// Offset decreases or lies past the end of the file.
//
// On success *archive is open for reading just past the terminator, *table
// holds *count records (the terminator last) and every entry's data lies
// within the file. On failure the reason has been printed and nothing is
// left open. The table is found before it is kept, so memory is one
// DatEntry per record whatever Head says; a first Offset inside the table
// is refused as soon as the table passes it. Only a regular file is read,
// and *id tells which file it is. The stream uses a buffer of the module's
// own: one archive is open at a time.
bool LoadDatTable(const std::filesystem::path& path, std::FILE** archive,
                  std::unique_ptr<DatEntry[]>* table, int* count, FileId* id);

// Size of entry i of a checked table (i below the terminator).
inline int32_t EntrySize(const DatEntry* table, int i) {
  return table[i + 1].Offset - table[i].Offset;
}

#endif  // ARCHIVE_DAT_TABLE_H_
