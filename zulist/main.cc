// zulist: show what a DAT archive holds, and which entries zuget would
// refuse whatever the folder holds, without writing anything.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The last part of a key: both systems' keys separate with "/" or "\".
std::string_view LastPart(std::string_view key) {
  size_t start = key.size();
  while (start > 0 && key[start - 1] != '/' && key[start - 1] != '\\') --start;
  return key.substr(start);
}

// True when path, in EntryPath's spelling and of key key, names the
// archive from the working folder. Only a name whose last part is spelled
// as the archive's is looked up, so that a listing reads no folder for
// other names.
bool IsArchive(const std::string& path, std::string_view key, std::string_view archiveLast,
               const FileId& archiveId, EntryFolders* folders) {
  if (LastPart(key) != archiveLast) return false;
  std::string_view folderPart, last;
  SplitName(path, &folderPart, &last);
  const Folder* folder;
  FileId id;
  return ReachEntryFolder(folders, folderPart, &folder) == Reach::kHeld &&
         LookUp(*folder, NativePath(std::string(last).c_str()), &id) == Kind::kFile &&
         id == archiveId;
}

enum Mark : unsigned char { kNone, kUnsafe, kArchive, kSameFile };

const char* const kMarks[] = {"", "  (unsafe name)", "  (the archive itself)",
                              "  (same file as an earlier entry)"};

// The mark each entry's refusal by zuget earns whatever the folder holds.
// Of the entries that reach one file, the first owns it: a later one of
// another name is skipped, one of the same bytes replaces the file as a
// later entry does. Keys are kept back to back in one string and found
// through a table of the owners' numbers, open addressing, so that a table
// of any size costs a few bytes and one hash an entry.
std::vector<Mark> MarkEntries(const DatEntry* table, int entries, std::string_view archiveLast,
                              const FileId& archiveId) {
  std::vector<Mark> marks(static_cast<size_t>(entries), kNone);
  struct Span {
    uint32_t start, size;
    int entry;
  };
  std::string keys;
  std::vector<Span> spans;
  EntryFolders folders;
  OpenEntryFolders(&folders);
  for (int i = 0; i < entries; ++i) {
    std::string path;
    if (!EntryPath(table[i].Name, &path)) {
      marks[i] = kUnsafe;
      continue;
    }
    std::string key = NameKey(path);
    if (IsArchive(path, key, archiveLast, archiveId, &folders)) {
      marks[i] = kArchive;
      continue;
    }
    spans.push_back({static_cast<uint32_t>(keys.size()), static_cast<uint32_t>(key.size()), i});
    keys += key;
  }
  CloseEntryFolders(&folders);
  auto view = [&keys](const Span& s) { return std::string_view(keys).substr(s.start, s.size); };
  size_t mask = 1;
  while (mask < 2 * spans.size()) mask <<= 1;
  std::vector<int32_t> owners(mask--, -1);  // indices into spans
  for (size_t i = 0; i < spans.size(); ++i) {
    std::string_view key = view(spans[i]);
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    size_t slot = hash & mask;
    while (owners[slot] >= 0 && view(spans[owners[slot]]) != key) slot = (slot + 1) & mask;
    if (owners[slot] < 0) {
      owners[slot] = static_cast<int32_t>(i);
    } else if (std::strcmp(table[spans[i].entry].Name, table[spans[owners[slot]].entry].Name)) {
      marks[spans[i].entry] = kSameFile;
    }
  }
  return marks;
}

}  // namespace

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
  const std::string archiveLast(LastPart(NameKey(datFile.filename().u8string())));
  std::vector<Mark> marks = MarkEntries(table.get(), count - 1, archiveLast, archiveId);
  for (int i = 0; i + 1 < count; ++i) {
    int32_t size = EntrySize(table.get(), i);
    std::printf("%10" PRId32 " %10" PRId32 " %s%s\n", table[i].Offset, size,
                ShownName(table[i].Name).c_str(), kMarks[marks[i]]);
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
