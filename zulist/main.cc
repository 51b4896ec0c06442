// zulist: show what a DAT archive holds, and which entries zuget would
// refuse whatever the folder holds, without writing anything.

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/dat_table.h"
#include "output/names.h"
#include "output/output_file.h"
#include "output/platform.h"

namespace {

// The last part of a key: both systems' keys separate with "/" or "\".
std::string_view LastPart(std::string_view key) {
  size_t cut = key.find_last_of("/\\");
  return cut == std::string_view::npos ? key : key.substr(cut + 1);
}

// True when path, in EntryPath's spelling, names the archive from the
// working folder. Only a name whose last part is spelled as the archive's
// is looked up, so that a listing reads no folder for other names.
bool IsArchive(const std::string& path, std::string_view archiveLast, const FileId& archiveId,
               EntryFolders* folders) {
  if (LastPart(NameKey(NativePath(path.c_str()))) != archiveLast) return false;
  std::string_view folderPart, last;
  SplitName(path, &folderPart, &last);
  const Folder* folder;
  FileId id;
  return ReachEntryFolder(folders, folderPart, &folder) == Reach::kHeld &&
         LookUp(*folder, NativePath(std::string(last).c_str()), &id) == Kind::kFile &&
         id == archiveId;
}

// The mark zuget's refusal of an entry earns whatever the folder holds,
// or "". owners maps each key to the first entry name that reaches it:
// a later entry of another name that reaches it is skipped; one of the
// same bytes replaces the file, as a later entry does.
const char* Mark(const char* name, std::unordered_map<std::string, std::string>* owners,
                 std::string_view archiveLast, const FileId& archiveId, EntryFolders* folders) {
  std::string path;
  if (!EntryPath(name, &path)) return "  (unsafe name)";
  if (IsArchive(path, archiveLast, archiveId, folders)) return "  (the archive itself)";
  auto owner = owners->emplace(NameKey(NativePath(path.c_str())), name).first;
  return owner->second == name ? "" : "  (same file as an earlier entry)";
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenStandardDescriptors();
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
  std::unordered_map<std::string, std::string> owners;
  const std::string archiveLast(LastPart(NameKey(datFile.filename())));
  EntryFolders folders;
  OpenEntryFolders(&folders);
  for (int i = 0; i + 1 < count; ++i) {
    const char* name = table[i].Name;
    int32_t size = EntrySize(table.get(), i);
    std::printf("%10" PRId32 " %10" PRId32 " %s%s\n", table[i].Offset, size,
                ShownName(name).c_str(), Mark(name, &owners, archiveLast, archiveId, &folders));
    total += size;
  }
  CloseEntryFolders(&folders);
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
