/*
 * Turns each outcome of placing a finished archive into the line the caller prints, or nullptr
 * once it is in place. It also ends a refused run by printing a line with the path as shown,
 * closing the archive and returning -1.
 */
#include "output/new_archive.h"

#include <cstdio>

const char* PlaceNewArchive(NewFile* out, const std::filesystem::path& name, const FileId* keep,
                            int keepCount, bool* inPlace) {
  *inPlace = false;
  switch (PlaceNewFile(out, name, KeptFiles{keep, keepCount, nullptr}, true)) {
    case Placed::kDone: return nullptr;
    case Placed::kSameFile: return "Same file.";
    case Placed::kFolderThere:
    case Placed::kOtherName:
    case Placed::kNotWritable:
    case Placed::kNameRefused:
    case Placed::kCannotPlace: return "File cannot open.";
    case Placed::kCannotWrite: return "File cannot write.";
    // In place, any earlier newDatFile gone, but maybe not on the disk.
    case Placed::kNotSynced: *inPlace = true; return "File written, not synced.";
  }
  // Reached only for a value that none of the cases names; it reads as a failed open.
  return "File cannot open.";
}

int RefuseNewArchive(std::FILE* archive, const char* line, const std::filesystem::path& newDatFile) {
  std::printf("%s : %s\n", line, ShownPath(newDatFile).c_str());
  std::fclose(archive);
  return -1;
}
