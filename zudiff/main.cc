// zudiff: tell which entries of a DAT archive differ from their files in
// the folder zuget unpacked the archive to, writing nothing.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/dat_table.h"
#include "output/entry_check.h"
#include "output/entry_files.h"
#include "output/names.h"
#include "output/platform.h"

namespace {

// Status as diff and cmp give it.
constexpr int kNoneDiffer = 0;
constexpr int kSomeDiffer = 1;
constexpr int kFailed = -1;

}  // namespace

// Checks each entry's file against the archive, printing a line for each entry that differs, has
// no file or is refused, then a summary. It returns 1 when some differ, 0 when none do, and -1 on
// any failure.
int main(int argc, char* argv[]) {
  if (!OpenStandardDescriptors()) return -1;
  std::vector<std::filesystem::path> args = Arguments(argc, argv);
  // args[0] is the program itself, so exactly one archive path must follow.
  if (args.size() != 2) {
    std::fputs("zudiff ZU.DAT\n", stdout);
    return kFailed;
  }
  const std::filesystem::path& datFile = args[1];
  const std::string shownDat = ShownPath(datFile);

  std::FILE* archive;
  std::unique_ptr<DatEntry[]> table;
  int count;
  FileId archiveId;
  if (!LoadDatTable(datFile, &archive, &table, &count, &archiveId)) return kFailed;

  bool failed = false;
  bool archiveRead = true;
  int changed = 0, withoutFile = 0;
  EntryFiles files;
  OpenEntryFiles(table.get(), archiveId, &files);
  int64_t position = -1;
  // The table ends with a terminator entry that only marks where data ends, so count - 1 entries
  // are checked.
  for (int i = 0; i + 1 < count; ++i) {
    const std::string shown = Printable(table[i].Name);
    int64_t length;
    FileId id;
    Check check =
        CheckEntry(&files, archive, &position, table.get(), i, nullptr, kMaxOffset, &length, &id);
    switch (check) {
      case Check::kSame: break;
      case Check::kDiffers:
        std::printf("Differs. : %s\n", shown.c_str());
        ++changed;
        break;
      case Check::kNoFile:
        std::printf("No file. : %s\n", shown.c_str());
        ++withoutFile;
        break;
      // These fail the run but, unlike the archive cases below, still print a line and let the
      // loop go on.
      case Check::kCannotRead:
      case Check::kChanged:
        failed = true;
        [[fallthrough]];
      case Check::kUnsafe:
      case Check::kSameFile: std::printf("%s : %s\n", CheckLine(check), shown.c_str()); break;
      // No line is printed for the entry; the summary is replaced by a line naming the archive.
      case Check::kTooLarge:
      case Check::kCannotWrite:
      case Check::kCannotReadArchive: archiveRead = false; break;
    }
    // An archive that cannot be read now would fail every later entry.
    if (!archiveRead) break;
  }
  CloseEntryFiles(&files);
  // A failed close counts as a failed archive read, so no count is printed.
  if (std::fclose(archive) != 0) archiveRead = false;
  if (archiveRead) {
    PrintCount(changed, count - 1, withoutFile);
  } else {
    std::printf("File cannot read. : %s\n", shownDat.c_str());
    failed = true;
  }
  std::printf("File %s Close.\n", shownDat.c_str());
  // A failure or unwritten output outweighs differences, giving -1 rather than 1.
  if (!StandardOutputWritten() || failed) return kFailed;
  return changed > 0 ? kSomeDiffer : kNoneDiffer;
}
