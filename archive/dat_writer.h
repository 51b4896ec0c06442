// Writing a new archive from an old one: Head as it was, then the table
// with each Offset moved to where the new archive holds the entry's data.

#ifndef ARCHIVE_DAT_WRITER_H_
#define ARCHIVE_DAT_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/dat_table.h"
#include "output/output_file.h"

// True when entry i, never the terminator, is named name; nullptr names
// none.
inline bool IsChanged(const DatEntry* table, int count, int i, const char* name) {
  return name && i + 1 < count && std::strcmp(table[i].Name, name) == 0;
}

// Writes archive's Head, then the table from memory with each Offset moved
// on the way: every entry named changeName holds changeLength bytes. With
// changeName nullptr the Offsets are written as the table holds them.
CopyResult WriteTable(std::FILE* archive, std::FILE* out, const DatEntry* table, int count,
                      const char* changeName, int64_t changeLength);

#endif  // ARCHIVE_DAT_WRITER_H_
