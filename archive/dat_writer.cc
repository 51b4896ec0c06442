#include "archive/dat_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The table is written from memory this many records at a time.
constexpr int kRecordsPerWrite = 3855;
unsigned char recordBlock[kRecordSize * kRecordsPerWrite];

}  // namespace

CopyResult WriteTable(std::FILE* archive, std::FILE* out, const DatEntry* table, int count,
                      const std::vector<bool>& changed, int64_t changeLength) {
  unsigned char head[kHeadSize];
  if (std::fseek(archive, 0, SEEK_SET) != 0 || std::fread(head, 1, kHeadSize, archive) != kHeadSize)
    return CopyResult::kCannotRead;
  if (std::fwrite(head, 1, kHeadSize, out) != kHeadSize) return CopyResult::kCannotWrite;
  int64_t shift = 0;
  for (int i = 0; i < count;) {
    int n = std::min(count - i, kRecordsPerWrite);
    for (unsigned char* record = recordBlock; record < recordBlock + n * kRecordSize;
         record += kRecordSize, ++i) {
      EncodeFixed32(record, static_cast<uint32_t>(table[i].Offset + shift));
      std::memcpy(record + kOffsetSize, table[i].Name, kNameSize);
      if (!changed.empty() && changed[i]) shift += changeLength - EntrySize(table, i);
    }
    size_t bytes = static_cast<size_t>(n) * kRecordSize;
    if (std::fwrite(recordBlock, 1, bytes, out) != bytes) return CopyResult::kCannotWrite;
  }
  return CopyResult::kDone;
}

const char* PlaceNewArchive(NewFile* out, const std::filesystem::path& name, const FileId* keep,
                            int keepCount, bool* inPlace) {
  *inPlace = false;
  switch (PlaceNewFile(out, name, keep, keepCount, true)) {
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
  return "File cannot open.";
}

int RefuseNewArchive(std::FILE* archive, const char* line, const std::filesystem::path& newDatFile) {
  std::printf("%s : %s\n", line, ShownPath(newDatFile).c_str());
  std::fclose(archive);
  return -1;
}
