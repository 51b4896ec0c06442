// zuget: unpack every entry of a DAT archive into the current directory.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/dat_table.h"
#include "output/entry_files.h"
#include "output/names.h"
#include "output/output_file.h"
#include "output/platform.h"

namespace {

enum Outcome {
  kWritten,
  kSkipped,     // the name cannot hold a file here; the run goes on
  kFailed,      // the system failed; the run goes on and fails
  kCannotRead,  // the archive cannot be read; the run stops and fails
};

Outcome Report(const char* line, const std::string& shown, Outcome outcome) {
  std::printf("%s : %s\n", line, shown.c_str());
  return outcome;
}

// Removes the new file of the entry named name. A temporary file that
// could not be removed is named, and fails the run.
Outcome Abandon(NewFile* out, const char* name, Outcome outcome) {
  AbandonNewFile(out);
  if (out->temp.empty()) return outcome;
  std::string path;
  std::string_view folderPart, last;
  if (EntryPath(name, &path)) SplitName(path, &folderPart, &last);
  std::filesystem::path left = NativePath(std::string(folderPart).c_str()) / out->temp;
  std::printf("File cannot remove. : %s\n", ShownPath(left).c_str());
  return outcome == kCannotRead ? kCannotRead : kFailed;
}

// Writes entry i to a new file beside its name, then renames it over the
// name. *position is where the archive stream stands; entries lie back to
// back, so a seek is needed only after one that was skipped.
Outcome Extract(std::FILE* archive, int64_t* position, const DatEntry* table, int i,
                EntryFiles* files) {
  std::string shown = ShownName(table[i].Name);
  const Folder* folder;
  std::filesystem::path last;
  // What stands at the name is judged once the new file is whole, by the
  // one look PlaceNewFile makes: a file the entry may not have is kept.
  switch (ReachEntryFile(files, i, &folder, &last)) {
    case EntryFile::kFile:
    case EntryFile::kMissing:
    case EntryFile::kNotAFile: break;
    case EntryFile::kUnsafe: return Report("Unsafe name.", shown, kSkipped);
    case EntryFile::kNoFolder: return Report("File cannot open.", shown, kSkipped);
    case EntryFile::kSameFile: return Report("Same file.", shown, kSkipped);
    // The look at the entry's own folder alone may say that it cannot hold a file.
    case EntryFile::kSystem:
      return Report("File cannot open.", shown, IsSystemError(errno) ? kFailed : kSkipped);
  }

  NewFile out;
  if (!CreateNewFile(*folder, ".zuget-", &out)) return Report("File cannot open.", shown, kFailed);
  // Entry data arrives in pieces as large as the stream buffer would be.
  std::setvbuf(out.stream, nullptr, _IONBF, 0);
  bool sought = *position == table[i].Offset ||
                std::fseek(archive, table[i].Offset, SEEK_SET) == 0;
  CopyResult copied = sought ? CopyBytes(archive, out.stream, EntrySize(table, i))
                             : CopyResult::kCannotRead;
  *position = copied == CopyResult::kDone ? table[i + 1].Offset : -1;
  // The new file keeps its identity in place: the entry's from then on.
  FileId id;
  if (copied == CopyResult::kDone && !IdentifyStream(out.stream, &id))
    copied = CopyResult::kCannotWrite;
  if (copied != CopyResult::kDone)
    return Abandon(&out, table[i].Name,
                   copied == CopyResult::kCannotRead ? kCannotRead
                                                     : Report("File cannot write.", shown, kFailed));
  Outcome outcome = kWritten;
  // Not synced: a file never is here.
  KeptFiles keep;
  keep.kept = [files, i](const FileId& there) { return NotEntrys(*files, i, there); };
  switch (PlaceNewFile(&out, last, keep, false)) {
    case Placed::kDone:
    case Placed::kNotSynced:
      ClaimEntryFile(files, i, id);
      std::printf("%s done.\n", shown.c_str());
      return kWritten;
    case Placed::kSameFile: outcome = Report("Same file.", shown, kSkipped); break;
    case Placed::kFolderThere:
    case Placed::kNameRefused: outcome = Report("File cannot open.", shown, kSkipped); break;
    case Placed::kOtherName: outcome = Report("Unsafe name.", shown, kSkipped); break;
    case Placed::kNotWritable:
    case Placed::kCannotPlace: outcome = Report("File cannot open.", shown, kFailed); break;
    case Placed::kCannotWrite: outcome = Report("File cannot write.", shown, kFailed); break;
  }
  return Abandon(&out, table[i].Name, outcome);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!OpenStandardDescriptors()) return -1;
  std::vector<std::filesystem::path> args = Arguments(argc, argv);
  if (args.size() != 2) {
    std::fputs("zuget ZU.DAT\norzuget ZU2.DAT", stdout);
    return -1;
  }
  const std::filesystem::path& datFile = args[1];
  const std::string shownDatFile = ShownPath(datFile);

  std::FILE* archive;
  std::unique_ptr<DatEntry[]> table;
  int count;
  FileId archiveId;
  if (!LoadDatTable(datFile, &archive, &table, &count, &archiveId)) return -1;

  int status = 0;
  EntryFiles files;
  OpenEntryFiles(table.get(), archiveId, &files);
  int64_t position = TableEnd(count);
  for (int i = 0; i + 1 < count; ++i) {
    Outcome outcome = Extract(archive, &position, table.get(), i, &files);
    if (outcome == kFailed) status = -1;
    // An archive that cannot be read now would fail every later entry.
    if (outcome == kCannotRead) {
      std::printf("File cannot read. : %s\n", ShownName(table[i].Name).c_str());
      status = -1;
      break;
    }
  }
  CloseEntryFiles(&files);

  if (std::fclose(archive) != 0) {
    std::printf("File cannot read. : %s\n", shownDatFile.c_str());
    status = -1;
  }
  std::printf("File %s Close.\n", shownDatFile.c_str());
  if (!StandardOutputWritten()) status = -1;
  return status;
}
