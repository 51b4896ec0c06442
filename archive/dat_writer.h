// Writing a new archive from an old one: Head as it was, then the table
// with each Offset moved to where the new archive holds the entry's data.

#ifndef ARCHIVE_DAT_WRITER_H_
#define ARCHIVE_DAT_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "archive/dat_table.h"
#include "output/output_file.h"

// Writes archive's Head, then the table from memory with each Offset moved
// on the way, so that nothing beside the table grows with it: every entry i
// with changed[i] holds changeLength bytes. An empty changed moves nothing:
// the Offsets are written as the table holds them.
CopyResult WriteTable(std::FILE* archive, std::FILE* out, const DatEntry* table, int count,
                      const std::vector<bool>& changed, int64_t changeLength);

// Puts the whole new archive in place of name, synced, unless what stands
// there is one of the keepCount files in keep. nullptr once it is in place
// and on the disk, else the line to print with newDatFile: "Same file.",
// "File cannot open." or "File cannot write." with nothing placed, or
// "File written, not synced." with *inPlace set: the new archive stands at
// name, but the folder's sync failed.
const char* PlaceNewArchive(NewFile* out, const std::filesystem::path& name, const FileId* keep,
                            int keepCount, bool* inPlace);

// Ends a run before anything is written: prints line with newDatFile as
// typed, closes the archive, and gives the status to return.
int RefuseNewArchive(std::FILE* archive, const char* line, const std::filesystem::path& newDatFile);

#endif  // ARCHIVE_DAT_WRITER_H_
