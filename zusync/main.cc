// zusync: write a new DAT archive in which every entry whose file, in the
// folder zuget unpacked the archive to, holds other bytes than the entry
// holds that file's bytes, and every later Offset is moved to match.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/dat_table.h"
#include "archive/dat_writer.h"
#include "output/entry_check.h"
#include "output/entry_files.h"
#include "output/names.h"
#include "output/new_archive.h"
#include "output/output_file.h"
#include "output/platform.h"

namespace {

// The new archive is written through a buffer this size, so that a write
// call carries many small entries.
constexpr size_t kOutBufferSize = 64 * 1024;
char outBuffer[kOutBufferSize];

struct Run {
  std::FILE* archive = nullptr;
  DatEntry* table = nullptr;
  int count = 0;
  const Target* target = nullptr;
  std::FILE* out = nullptr;
  std::vector<FileId> read;  // every entry's file opened, kept from being replaced
  int changed = 0;
  int withoutFile = 0;
};

// The line a failed run ends with, and the path or name it shows.
struct Failure {
  const char* line = nullptr;
  std::string shown;
};

Failure Fail(const char* line, std::string shown) { return Failure{line, std::move(shown)}; }

// Writes Head, the table, the gap after it and every entry's new data. Each
// entry's Offset in the table is set to where the new archive holds its
// data once that entry is written, when the old one is no longer needed;
// the table is then written again if any Offset moved.
Failure WriteArchive(Run* run, EntryFiles* files, const std::string& shownDat,
                     const std::string& shownNew) {
  DatEntry* table = run->table;
  const int count = run->count;
  const Failure cannotRead = Fail("File cannot read.", shownDat);
  const Failure cannotWrite = Fail("File cannot write.", shownNew);
  switch (WriteTable(run->archive, run->out, table, count, {}, 0)) {
    case CopyResult::kDone: break;
    case CopyResult::kCannotRead: return cannotRead;
    case CopyResult::kCannotWrite: return cannotWrite;
  }
  if (std::fseek(run->archive, static_cast<long>(TableEnd(count)), SEEK_SET) != 0) return cannotRead;
  switch (CopyBytes(run->archive, run->out, table[0].Offset - TableEnd(count))) {
    case CopyResult::kDone: break;
    case CopyResult::kCannotRead: return cannotRead;
    case CopyResult::kCannotWrite: return cannotWrite;
  }
  int64_t position = table[0].Offset;
  int64_t start = table[0].Offset;
  bool moved = false;
  for (int i = 0; i + 1 < count; ++i) {
    const std::string shown = Printable(table[i].Name);
    int64_t length = 0;
    FileId id;
    Check check = CheckEntry(files, run->archive, &position, table, i, run->out,
                             kMaxOffset - start, &length, &id);
    if (check == Check::kSame || check == Check::kDiffers) {
      if (run->target->exists && id == run->target->id) return Fail("Same file.", shownNew);
      run->read.push_back(id);
    }
    switch (check) {
      case Check::kSame: break;
      case Check::kDiffers:
        std::printf("%s done.\n", shown.c_str());
        ++run->changed;
        break;
      case Check::kNoFile: ++run->withoutFile; break;
      case Check::kUnsafe:
      case Check::kSameFile: std::printf("%s : %s\n", CheckLine(check), shown.c_str()); break;
      case Check::kCannotRead:
      case Check::kChanged: return Fail(CheckLine(check), shown);
      case Check::kTooLarge: return Fail("Archive too large.", "");
      case Check::kCannotReadArchive: return cannotRead;
      case Check::kCannotWrite: return cannotWrite;
    }
    int64_t size = check == Check::kSame || check == Check::kDiffers ? length : EntrySize(table, i);
    moved = moved || size != EntrySize(table, i);
    table[i].Offset = static_cast<int32_t>(start);
    start += size;
    if (start > kMaxOffset) return Fail("Archive too large.", "");
  }
  table[count - 1].Offset = static_cast<int32_t>(start);
  if (moved) {
    if (std::fseek(run->out, 0, SEEK_SET) != 0) return cannotWrite;
    switch (WriteTable(run->archive, run->out, table, count, {}, 0)) {
      case CopyResult::kDone: break;
      case CopyResult::kCannotRead: return cannotRead;
      case CopyResult::kCannotWrite: return cannotWrite;
    }
  }
  return Failure();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!OpenStandardDescriptors()) return -1;
  std::vector<std::filesystem::path> args = Arguments(argc, argv);
  if (args.size() != 3) {
    std::fputs("zusync ZU.DAT ZU.NEW\n", stdout);
    return -1;
  }
  const std::filesystem::path& datFile = args[1];
  const std::filesystem::path& newDatFile = args[2];
  const std::string shownDat = ShownPath(datFile);
  const std::string shownNew = ShownPath(newDatFile);

  std::FILE* archive;
  std::unique_ptr<DatEntry[]> table;
  int count;
  FileId archiveId;
  if (!LoadDatTable(datFile, &archive, &table, &count, &archiveId)) return -1;

  Target target;
  if (!FindTarget(newDatFile, &target))
    return RefuseNewArchive(archive, "File cannot open.", newDatFile);
  // Replacing the archive would lose it.
  if (target.exists && target.id == archiveId) {
    ReleaseFolder(&target.folder);
    return RefuseNewArchive(archive, "Same file.", newDatFile);
  }
  NewFile out;
  if (!CreateNewFile(target.folder, ".zusync-", &out)) {
    ReleaseFolder(&target.folder);
    return RefuseNewArchive(archive, "File cannot open.", newDatFile);
  }
  std::setvbuf(out.stream, outBuffer, _IOFBF, sizeof outBuffer);

  Run run;
  run.archive = archive;
  run.table = table.get();
  run.count = count;
  run.target = &target;
  run.out = out.stream;
  run.read.push_back(archiveId);
  EntryFiles files;
  OpenEntryFiles(table.get(), archiveId, &files);
  Failure failure = WriteArchive(&run, &files, shownDat, shownNew);
  CloseEntryFiles(&files);
  if (std::fclose(archive) != 0 && !failure.line) failure = Fail("File cannot read.", shownDat);
  bool inPlace = false;
  if (!failure.line) {
    const char* line = PlaceNewArchive(&out, target.name, run.read.data(),
                                       static_cast<int>(run.read.size()), &inPlace);
    if (line) failure = Fail(line, shownNew);
  }
  if (inPlace && failure.line) {
    ReleaseFolder(&target.folder);
    std::printf("%s : %s\n", failure.line, failure.shown.c_str());
    return -1;
  }
  if (failure.line) {
    AbandonNewFile(&out);
    ReleaseFolder(&target.folder);
    if (failure.shown.empty())
      std::printf("%s\n", failure.line);
    else
      std::printf("%s : %s\n", failure.line, failure.shown.c_str());
    return -1;
  }
  ReleaseFolder(&target.folder);
  PrintCount(run.changed, count - 1, run.withoutFile);
  std::printf("File %s Close.\n", shownDat.c_str());
  return StandardOutputWritten() ? 0 : -1;
}
