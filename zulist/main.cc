// zulist: show what a DAT archive holds, and which entries zuget would
// refuse here, without writing anything.

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/dat_table.h"
#include "output/names.h"
#include "output/platform.h"

int main(int argc, char* argv[]) {
  if (!OpenStandardDescriptors()) return -1;
  std::vector<std::filesystem::path> args = Arguments(argc, argv);
  if (args.size() != 2) {
    std::fputs("zulist ZU.DAT\n", stdout);
    return -1;
  }
  const std::filesystem::path& datFile = args[1];

  std::FILE* archive;
  std::unique_ptr<DatEntry[]> table;
  int count;
  FileId archiveId;
  if (!LoadDatTable(datFile, &archive, &table, &count, &archiveId)) return -1;

  // Sizes come from the table alone: no entry's data is read.
  int64_t total = 0;
  for (int i = 0; i + 1 < count; ++i) {
    const char* name = table[i].Name;
    int32_t size = EntrySize(table.get(), i);
    std::string path;
    std::printf("%10" PRId32 " %10" PRId32 " %s%s\n", table[i].Offset, size,
                Printable(name).c_str(), EntryPath(name, &path) ? "" : "  (unsafe name)");
    total += size;
  }
  int entries = count - 1;
  std::printf("%d %s, %" PRId64 " %s.\n", entries, entries == 1 ? "entry" : "entries", total,
              total == 1 ? "byte" : "bytes");

  int status = 0;
  if (std::fclose(archive) != 0) {
    std::printf("File cannot read. : %s\n", ShownPath(datFile).c_str());
    status = -1;
  }
  std::printf("File %s Close.\n", ShownPath(datFile).c_str());
  if (!StandardOutputWritten()) status = -1;
  return status;
}
