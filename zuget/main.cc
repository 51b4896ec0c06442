// zuget: unpack every entry of a DAT archive into the current directory.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/dat_table.h"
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

// A temporary file that could not be removed is named, and fails the run.
Outcome Abandon(NewFile* out, std::string_view folderPart, Outcome outcome) {
  AbandonNewFile(out);
  if (out->temp.empty()) return outcome;
  std::filesystem::path left = NativePath(std::string(folderPart).c_str()) / out->temp;
  std::printf("File cannot remove. : %s\n", ShownPath(left).c_str());
  return outcome == kCannotRead ? kCannotRead : kFailed;
}

// Writes entry i to a new file beside its name, then renames it over the
// name. *position is where the archive stream stands; entries lie back to
// back, so a seek is needed only after one that was skipped.
Outcome Extract(std::FILE* archive, int64_t* position, const FileId& archiveId,
                const DatEntry* table, int i, EntryFolders* folders) {
  const char* name = table[i].Name;
  std::string shown = Printable(name);
  std::string path;
  if (!EntryPath(name, &path)) return Report("Unsafe name.", shown, kSkipped);
  std::string_view folderPart, last;
  SplitName(path, &folderPart, &last);
  const Folder* folder;
  switch (ReachEntryFolder(folders, folderPart, &folder)) {
    case Reach::kHeld: break;
    case Reach::kLink: return Report("Unsafe name.", shown, kSkipped);
    case Reach::kNoFolder: return Report("File cannot open.", shown, kSkipped);
    case Reach::kSystem: return Report("File cannot open.", shown, kFailed);
  }
  // A name whose last part is empty or "." names a folder, not a file.
  if (last.empty() || last == ".") return Report("File cannot open.", shown, kSkipped);

  NewFile out;
  if (!CreateNewFile(*folder, ".zuget-", &out)) return Report("File cannot open.", shown, kFailed);
  // Entry data arrives in pieces as large as the stream buffer would be.
  std::setvbuf(out.stream, nullptr, _IONBF, 0);
  bool sought = *position == table[i].Offset ||
                std::fseek(archive, table[i].Offset, SEEK_SET) == 0;
  CopyResult copied = sought ? CopyBytes(archive, out.stream, EntrySize(table, i))
                             : CopyResult::kCannotRead;
  *position = copied == CopyResult::kDone ? table[i + 1].Offset : -1;
  if (copied != CopyResult::kDone)
    return Abandon(&out, folderPart,
                   copied == CopyResult::kCannotRead ? kCannotRead
                                                     : Report("File cannot write.", shown, kFailed));
  Outcome outcome = kWritten;
  // Not synced: a file never is here.
  switch (PlaceNewFile(&out, NativePath(std::string(last).c_str()), &archiveId, 1, false)) {
    case Placed::kDone:
    case Placed::kNotSynced: std::printf("%s done.\n", shown.c_str()); return kWritten;
    case Placed::kSameFile: outcome = Report("Same file.", shown, kSkipped); break;
    case Placed::kFolderThere:
    case Placed::kNameRefused: outcome = Report("File cannot open.", shown, kSkipped); break;
    case Placed::kOtherName: outcome = Report("Unsafe name.", shown, kSkipped); break;
    case Placed::kNotWritable:
    case Placed::kCannotPlace: outcome = Report("File cannot open.", shown, kFailed); break;
    case Placed::kCannotWrite: outcome = Report("File cannot write.", shown, kFailed); break;
  }
  return Abandon(&out, folderPart, outcome);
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
  EntryFolders folders;
  OpenEntryFolders(&folders);
  int64_t position = TableEnd(count);
  for (int i = 0; i + 1 < count; ++i) {
    Outcome outcome = Extract(archive, &position, archiveId, table.get(), i, &folders);
    if (outcome == kFailed) status = -1;
    // An archive that cannot be read now would fail every later entry.
    if (outcome == kCannotRead) {
      std::printf("File cannot read. : %s\n", Printable(table[i].Name).c_str());
      status = -1;
      break;
    }
  }
  CloseEntryFolders(&folders);

  if (std::fclose(archive) != 0) {
    std::printf("File cannot read. : %s\n", shownDatFile.c_str());
    status = -1;
  }
  std::printf("File %s Close.\n", shownDatFile.c_str());
  if (!StandardOutputWritten()) status = -1;
  return status;
}
