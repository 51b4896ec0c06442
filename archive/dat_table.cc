#include "archive/dat_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>


namespace {

// The table and small entries are read through a buffer this size, so that
// a read call serves many of them.
constexpr size_t kArchiveBufferSize = 64 * 1024;
char archiveBuffer[kArchiveBufferSize];

// Records are read this many at a time, in a block just under 64 KiB.
constexpr int kRecordsPerRead = 3855;
unsigned char block[kRecordSize * kRecordsPerRead];

bool Fail(std::FILE* f, const char* line) {
  std::fputs(line, stdout);
  std::fclose(f);
  return false;
}

bool FailRead(std::FILE* f, const std::string& shown) {
  std::printf("File cannot read. : %s\n", shown.c_str());
  std::fclose(f);
  return false;
}

bool FailRecord(std::FILE* f, bool badName, int64_t i) {
  std::printf(badName ? "Bad name in record %d.\n" : "Bad offset in record %d.\n",
              static_cast<int>(i));
  std::fclose(f);
  return false;
}

// Length of the open file, or kMaxOffset + 1 for any file longer than an
// Offset can reach: no more is needed, and a long may hold only 32 bits.
// -1 when the file cannot be read.
int64_t FileReach(std::FILE* f) {
  if (std::fseek(f, static_cast<long>(kMaxOffset), SEEK_SET) != 0) return -1;
  char byte = 0;
  if (std::fread(&byte, 1, 1, f) == 1) return kMaxOffset + 1;
  if (std::ferror(f) || std::fseek(f, 0, SEEK_END) != 0) return -1;
  long end = std::ftell(f);
  return end < 0 ? -1 : end;
}

enum Scan { kFound, kNoEnd, kCannotRead, kFirstInside };

// Reads records from kTableStart up to the terminator without keeping them;
// *count is the number of records, the terminator included. A table that
// would end past where the first entry's data starts, or past limit, is
// given up as soon as a record shows it: kFirstInside.
Scan FindTerminator(std::FILE* f, int64_t limit, int64_t* count) {
  *count = 0;
  if (std::fseek(f, kTableStart, SEEK_SET) != 0) return kCannotRead;
  int64_t n = 0;
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, f);
    if (n == 0 && got >= static_cast<size_t>(kRecordSize))
      limit = std::min<int64_t>(limit, static_cast<int32_t>(DecodeFixed32(block)));
    for (size_t at = 0; at + kRecordSize <= got; at += kRecordSize) {
      ++n;
      if (TableEnd(n) > limit) return kFirstInside;
      if (block[at + kOffsetSize] == '\0') {
        *count = n;
        return kFound;
      }
    }
    if (got < sizeof block) return std::ferror(f) ? kCannotRead : kNoEnd;
  }
}

// Reads the count records found by FindTerminator into table.
bool ReadRecords(std::FILE* f, DatEntry* table, int64_t count) {
  if (std::fseek(f, kTableStart, SEEK_SET) != 0) return false;
  for (int64_t n = 0; n < count;) {
    int64_t want = std::min<int64_t>(count - n, kRecordsPerRead);
    size_t bytes = static_cast<size_t>(want) * kRecordSize;
    if (std::fread(block, 1, bytes, f) != bytes) return false;
    for (const unsigned char* record = block; record < block + bytes; record += kRecordSize, ++n) {
      table[n].Offset = static_cast<int32_t>(DecodeFixed32(record));
      std::memcpy(table[n].Name, record + kOffsetSize, kNameSize);
    }
  }
  return true;
}

}  // namespace

bool LoadDatTable(const std::filesystem::path& path, std::FILE** archive,
                  std::unique_ptr<DatEntry[]>* table, int* count, FileId* id) {
  std::FILE* f = nullptr;
  Opened opened = OpenRegularFile(path, &f, id);
  if (opened == Opened::kMissing || opened == Opened::kCannotOpen) {
    std::fputs("File Not Found.\n", stdout);
    return false;
  }
  std::string shown = ShownPath(path);
  std::printf("File %s Open.\n", shown.c_str());
  if (opened != Opened::kOpen) {
    std::printf("File cannot read. : %s\n", shown.c_str());
    return false;
  }
  std::setvbuf(f, archiveBuffer, _IOFBF, sizeof archiveBuffer);

  unsigned char head[kHeadSize] = {};
  if (std::fread(head, 1, kHeadSize, f) != kHeadSize)
    return std::ferror(f) ? FailRead(f, shown) : Fail(f, "Table has no end.\n");
  std::printf("Head:%X\n", DecodeFixed32(head));

  // Every variable below is set where it is declared: what a Scan leaves
  // unset is never read, but GCC 13 cannot always see that.
  int64_t reach = FileReach(f);
  if (reach < 0) return FailRead(f, shown);
  int64_t n = 0;
  switch (FindTerminator(f, std::min(reach, kMaxOffset), &n)) {
    case kFound: break;
    case kCannotRead: return FailRead(f, shown);
    case kNoEnd: return Fail(f, "Table has no end.\n");
    case kFirstInside: {
      // The first record is at fault, its Name before its Offset.
      unsigned char first[kRecordSize] = {};
      if (std::fseek(f, kTableStart, SEEK_SET) != 0 ||
          std::fread(first, 1, kRecordSize, f) != kRecordSize)
        return FailRead(f, shown);
      return FailRecord(f, !std::memchr(first + kOffsetSize, '\0', kNameSize), 0);
    }
  }

  std::unique_ptr<DatEntry[]> t(new (std::nothrow) DatEntry[n]);
  if (!t) return Fail(f, "Out of memory.\n");
  if (!ReadRecords(f, t.get(), n)) return FailRead(f, shown);

  // Records are checked in table order, Name before Offset.
  for (int64_t i = 0; i < n; ++i) {
    if (!std::memchr(t[i].Name, '\0', kNameSize)) return FailRecord(f, true, i);
    int64_t floor = i == 0 ? TableEnd(n) : t[i - 1].Offset;
    if (t[i].Offset < floor || t[i].Offset > reach) return FailRecord(f, false, i);
  }

  *archive = f;
  *table = std::move(t);
  *count = static_cast<int>(n);
  return true;
}
