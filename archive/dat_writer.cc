/*
 * Copies the old archive's Head to out, then writes the table in blocks of records. Each Offset is
 * written plus a running shift, which grows after every changed entry by changeLength minus that
 * entry's old size.
 */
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
      // Entry i's own Offset is written before its change counts. With an old size of 100 and a
      // changeLength of 150, entry i+1 and every entry after it are written 50 bytes later.
      if (!changed.empty() && changed[i]) shift += changeLength - EntrySize(table, i);
    }
    size_t bytes = static_cast<size_t>(n) * kRecordSize;
    if (std::fwrite(recordBlock, 1, bytes, out) != bytes) return CopyResult::kCannotWrite;
  }
  return CopyResult::kDone;
}
