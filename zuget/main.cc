// zuget: unpack every entry of a DAT archive into the current directory.

#include <cstdio>
#include <memory>
#include <string>

#include "archive/dat_table.h"
#include "output/names.h"
#include "output/output_file.h"
#include "output/platform.h"

namespace {

enum Outcome { kWritten, kSkipped, kFailed };

// *position is where the archive stream stands; entries lie back to back, so
// a seek is needed only after one that was skipped.
Outcome Extract(std::FILE* archive, int64_t* position, const char* datFile, const DatEntry* table,
                int i) {
  const char* name = table[i].Name;
  std::string shown = Printable(name);
  if (!IsSafeName(name, kHostNameRules) || PassesThroughLink(name)) {
    std::printf("Unsafe name. : %s\n", shown.c_str());
    return kSkipped;
  }
  CreateFailure why;
  std::FILE* out = CreateReplacing(name, datFile, &why);
  if (!out && why == CreateFailure::kKept) {
    std::printf("Same file. : %s\n", shown.c_str());
    return kSkipped;
  }
  if (!out) {
    std::printf("File cannot open. : %s\n", shown.c_str());
    return why == CreateFailure::kSystem ? kFailed : kSkipped;
  }
  // Entry data arrives in pieces as large as the stream buffer would be.
  std::setvbuf(out, nullptr, _IONBF, 0);

  bool sought = *position == table[i].Offset ||
                std::fseek(archive, table[i].Offset, SEEK_SET) == 0;
  CopyResult copied = sought ? CopyBytes(archive, out, EntrySize(table, i))
                             : CopyResult::kCannotRead;
  *position = copied == CopyResult::kDone ? table[i + 1].Offset : -1;
  bool closed = std::fflush(out) == 0 && !std::ferror(out);
  closed = std::fclose(out) == 0 && closed;
  if (copied == CopyResult::kCannotRead) {
    std::remove(name);
    std::printf("File cannot read. : %s\n", shown.c_str());
    return kFailed;
  }
  if (copied == CopyResult::kCannotWrite || !closed) {
    std::remove(name);
    std::printf("File cannot write. : %s\n", shown.c_str());
    return kFailed;
  }
  std::printf("%s done.\n", shown.c_str());
  return kWritten;
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenStandardDescriptors();
  if (argc != 2) {
    std::fputs("zuget ZU.DAT\norzuget ZU2.DAT", stdout);
    return -1;
  }
  const char* datFile = argv[1];

  std::FILE* archive;
  std::unique_ptr<DatEntry[]> table;
  int count;
  if (!LoadDatTable(datFile, &archive, &table, &count)) return -1;

  int status = 0;
  int64_t position = TableEnd(count);
  for (int i = 0; i + 1 < count; ++i)
    if (Extract(archive, &position, datFile, table.get(), i) == kFailed) status = -1;

  if (std::fclose(archive) != 0) {
    std::printf("File cannot read. : %s\n", Printable(datFile).c_str());
    status = -1;
  }
  std::printf("File %s Close.\n", Printable(datFile).c_str());
  if (!StandardOutputWritten()) status = -1;
  return status;
}
