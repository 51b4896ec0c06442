// zuput: write a new DAT archive in which the entries named like ChangeFile
// hold that file's contents and every later Offset is moved to match.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/dat_table.h"
#include "archive/dat_writer.h"
#include "output/entry_files.h"
#include "output/names.h"
#include "output/new_archive.h"
#include "output/output_file.h"
#include "output/platform.h"

namespace {

enum Failure { kNone, kCannotWrite, kCannotReadArchive, kCannotReadChange, kChangeChanged };

// The new archive is written through a buffer this size, so that a write
// call carries many small entries.
constexpr size_t kOutBufferSize = 64 * 1024;
char outBuffer[kOutBufferSize];

// Length of an open file, read to its end; stops once it passes
// kMaxOffset, as no archive can hold more.
bool MeasureLength(std::FILE* f, int64_t* length) {
  static unsigned char buf[64 * 1024];
  int64_t total = 0;
  size_t got;
  while (total <= kMaxOffset && (got = std::fread(buf, 1, sizeof buf, f)) > 0) total += got;
  *length = total;
  return !std::ferror(f);
}

// The entries that take the change file: those it names whose file zuget
// would write, which excludes one whose file an earlier entry of another
// name owns. False, with the line printed, when the files cannot be looked at.
bool FindChanged(const DatEntry* table, int count, const FileId& archiveId,
                 const std::filesystem::path& changePath, std::vector<bool>* changed) {
  changed->assign(count, false);
  int last = -1;
  const std::string typed = changePath.u8string();
  for (int i = 0; i + 1 < count; ++i)
    if (TypedNameIs(typed, table[i].Name)) (*changed)[i] = true, last = i;
  EntryFiles files;
  OpenEntryFiles(table, archiveId, &files);
  bool looked = true;
  for (int i = 0; looked && i <= last; ++i) {
    const Folder* folder;
    std::filesystem::path name;
    FileId id;
    switch (FindEntryFile(&files, i, &folder, &name, &id)) {
      case EntryFile::kFile: ClaimEntryFile(&files, i, id); break;
      case EntryFile::kSameFile:
        if ((*changed)[i]) std::printf("Same file. : %s\n", ShownName(table[i].Name).c_str());
        (*changed)[i] = false;
        break;
      case EntryFile::kSystem:
        std::printf("File cannot read. : %s\n", ShownName(table[i].Name).c_str());
        looked = false;
        break;
      default: break;
    }
  }
  CloseEntryFiles(&files);
  return looked;
}


// True when every Offset, the terminator's included, still fits in 31 bits
// once every changed entry holds changeLength bytes.
bool OffsetsFit(const DatEntry* table, int count, const std::vector<bool>& changed,
                int64_t changeLength) {
  int64_t shift = 0;
  for (int i = 0; i < count; ++i) {
    if (table[i].Offset + shift > kMaxOffset) return false;
    if (changed[i]) shift += changeLength - EntrySize(table, i);
  }
  return true;
}

Failure Copied(CopyResult result, Failure cannotRead) {
  switch (result) {
    case CopyResult::kDone: return kNone;
    case CopyResult::kCannotRead: return cannotRead;
    case CopyResult::kCannotWrite: return kCannotWrite;
  }
  return cannotRead;
}

// Copies the change file, opened once and measured, from its start: it
// must still hold exactly length bytes.
Failure CopyChangeFile(std::FILE* change, int64_t length, std::FILE* out) {
  if (std::fseek(change, 0, SEEK_SET) != 0) return kCannotReadChange;
  Failure failure = Copied(CopyBytes(change, out, length), kChangeChanged);
  if (failure == kNone && std::fgetc(change) != EOF) failure = kChangeChanged;
  if (std::ferror(change)) failure = kCannotReadChange;
  return failure;
}

// Writes the new archive: the moved table, the gap after it, then every
// entry's data, from the archive or, for the changed entries, from the
// change file.
Failure WriteArchive(std::FILE* archive, std::FILE* out, const DatEntry* table, int count,
                     const std::vector<bool>& changed, std::FILE* change, int64_t changeLength) {
  Failure failure =
      Copied(WriteTable(archive, out, table, count, changed, changeLength), kCannotReadArchive);
  if (failure != kNone) return failure;
  if (std::fseek(archive, TableEnd(count), SEEK_SET) != 0) return kCannotReadArchive;
  failure = Copied(CopyBytes(archive, out, table[0].Offset - TableEnd(count)), kCannotReadArchive);
  for (int i = 0; failure == kNone && i + 1 < count; ++i) {
    if (!changed[i]) {
      failure = Copied(CopyBytes(archive, out, EntrySize(table, i)), kCannotReadArchive);
      continue;
    }
    failure = CopyChangeFile(change, changeLength, out);
    if (failure != kNone) break;
    std::printf("%s done.\n", ShownName(table[i].Name).c_str());
    if (std::fseek(archive, table[i + 1].Offset, SEEK_SET) != 0) failure = kCannotReadArchive;
  }
  return failure;
}

void Report(Failure failure, const std::filesystem::path& datFile,
            const std::filesystem::path& newDatFile, const std::filesystem::path& changeFile) {
  switch (failure) {
    case kNone: break;
    case kCannotWrite: std::printf("File cannot write. : %s\n", ShownPath(newDatFile).c_str()); break;
    case kCannotReadArchive: std::printf("File cannot read. : %s\n", ShownPath(datFile).c_str()); break;
    case kCannotReadChange: std::printf("File cannot read. : %s\n", ShownPath(changeFile).c_str()); break;
    case kChangeChanged: std::printf("File changed. : %s\n", ShownPath(changeFile).c_str()); break;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!OpenStandardDescriptors()) return -1;
  std::vector<std::filesystem::path> args = Arguments(argc, argv);
  if (args.size() != 4) {
    std::fputs("Use this!\n", stdout);
    std::fputs("zuput DatFile newDatFile ChangeFile\n", stdout);
    return -1;
  }
  const std::filesystem::path& datFile = args[1];
  const std::filesystem::path& newDatFile = args[2];
  const std::filesystem::path& changePath = args[3];

  std::FILE* change;
  FileId changeId;
  switch (OpenRegularFile(changePath, &change, &changeId)) {
    case Opened::kOpen: break;
    case Opened::kMissing:
    case Opened::kCannotOpen: std::fputs("File Not Found.\n", stdout); return -1;
    case Opened::kNotAFile:
    case Opened::kCannotRead:
      std::printf("File cannot read. : %s\n", ShownPath(changePath).c_str());
      return -1;
  }
  // Measured, read and compared through this one opening: a name looked
  // up again could lead to another file.
  int64_t changeLength;
  if (!MeasureLength(change, &changeLength)) {
    std::fclose(change);
    std::printf("File cannot read. : %s\n", ShownPath(changePath).c_str());
    return -1;
  }

  std::FILE* archive;
  std::unique_ptr<DatEntry[]> table;
  int count;
  FileId archiveId;
  if (!LoadDatTable(datFile, &archive, &table, &count, &archiveId)) return -1;

  Target target;
  if (!FindTarget(newDatFile, &target))
    return RefuseNewArchive(archive, "File cannot open.", newDatFile);
  const FileId inputs[] = {archiveId, changeId};
  // Replacing an input would lose it.
  if (target.exists && (target.id == archiveId || target.id == changeId)) {
    ReleaseFolder(&target.folder);
    return RefuseNewArchive(archive, "Same file.", newDatFile);
  }
  std::vector<bool> changed;
  if (!FindChanged(table.get(), count, archiveId, changePath, &changed)) {
    ReleaseFolder(&target.folder);
    std::fclose(archive);
    return -1;
  }
  if (changeLength > kMaxOffset || !OffsetsFit(table.get(), count, changed, changeLength)) {
    ReleaseFolder(&target.folder);
    std::fputs("Archive too large.\n", stdout);
    std::fclose(archive);
    return -1;
  }

  NewFile out;
  if (!CreateNewFile(target.folder, ".zuput-", &out)) {
    ReleaseFolder(&target.folder);
    return RefuseNewArchive(archive, "File cannot open.", newDatFile);
  }
  std::setvbuf(out.stream, outBuffer, _IOFBF, sizeof outBuffer);
  Failure failure =
      WriteArchive(archive, out.stream, table.get(), count, changed, change, changeLength);
  if (std::fclose(archive) != 0 && failure == kNone) failure = kCannotReadArchive;
  if (std::fclose(change) != 0 && failure == kNone) failure = kCannotReadChange;
  bool inPlace = false;
  const char* placeLine =
      failure == kNone ? PlaceNewArchive(&out, target.name, inputs, 2, &inPlace) : nullptr;
  if (inPlace && placeLine) {
    ReleaseFolder(&target.folder);
    std::printf("%s : %s\n", placeLine, ShownPath(newDatFile).c_str());
    return -1;
  }
  if (failure != kNone || placeLine) {
    AbandonNewFile(&out);
    ReleaseFolder(&target.folder);
    if (placeLine)
      std::printf("%s : %s\n", placeLine, ShownPath(newDatFile).c_str());
    else
      Report(failure, datFile, newDatFile, changePath);
    return -1;
  }
  ReleaseFolder(&target.folder);
  std::printf("File %s Close.\n", ShownPath(datFile).c_str());
  return StandardOutputWritten() ? 0 : -1;
}
