// A new archive, written whole beside newDatFile, put in its place, or
// refused before anything is written: one way for zuput and zusync.

#ifndef OUTPUT_NEW_ARCHIVE_H_
#define OUTPUT_NEW_ARCHIVE_H_

#include <cstdio>
#include <filesystem>

#include "output/platform.h"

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

#endif  // OUTPUT_NEW_ARCHIVE_H_
