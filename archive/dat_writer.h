// Writing a new archive from an old one: Head as it was, then the table
// with each Offset moved to where the new archive holds the entry's data.

#ifndef ARCHIVE_DAT_WRITER_H_
#define ARCHIVE_DAT_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/dat_table.h"
#include "output/output_file.h"

// Writes archive's Head, then the table from memory with each Offset moved
// on the way, so that nothing beside the table grows with it: every entry i
// with changed[i] holds changeLength bytes. An empty changed moves nothing:
// the Offsets are written as the table holds them.
CopyResult WriteTable(std::FILE* archive, std::FILE* out, const DatEntry* table, int count,
                      const std::vector<bool>& changed, int64_t changeLength);

#endif  // ARCHIVE_DAT_WRITER_H_
