/*
 * Compares an entry's bytes in the archive with the file standing at its name and, when out is
 * given, writes what the new archive should hold for the entry. CheckEntry opens the file through
 * OpenEntryFile. When the lengths match it compares side by side; when they differ it copies the
 * file if out is given, else reads nothing. For a missing, unsafe or already-owned file, Keep
 * copies the archive's own bytes to out. *position follows the archive stream across calls, so
 * entries read in table order need no seek; it becomes -1 whenever a read may stop part-way.
 */
#include "output/entry_check.h"

#include <cstring>

#include "output/output_file.h"

namespace {

// The entry and its file are compared through these, a piece at a time,
// whatever their size.
constexpr size_t kCompareSize = 1 << 20;
unsigned char archivePiece[kCompareSize];
unsigned char filePiece[kCompareSize];

// A failed fseek leaves *position at -1, never at a stale place.
bool Seek(std::FILE* archive, int64_t* position, int64_t to) {
  if (*position == to) return true;
  *position = -1;
  if (std::fseek(archive, static_cast<long>(to), SEEK_SET) != 0) return false;
  *position = to;
  return true;
}

// Copies the entry's data to out, when there is an out.
Check Keep(std::FILE* archive, int64_t* position, const DatEntry* table, int i, std::FILE* out,
           Check check) {
  if (!out) return check;
  if (!Seek(archive, position, table[i].Offset)) return Check::kCannotReadArchive;
  *position = -1;
  switch (CopyBytes(archive, out, EntrySize(table, i))) {
    case CopyResult::kDone: break;
    case CopyResult::kCannotRead: return Check::kCannotReadArchive;
    case CopyResult::kCannotWrite: return Check::kCannotWrite;
  }
  *position = table[i + 1].Offset;
  return check;
}

// Reads the entry's data and as many bytes of f side by side, writing f's
// to out when there is one.
Check Compare(std::FILE* archive, int64_t* position, const DatEntry* table, int i, std::FILE* f,
              std::FILE* out) {
  if (!Seek(archive, position, table[i].Offset)) return Check::kCannotReadArchive;
  *position = -1;
  bool differs = false;
  for (int64_t left = EntrySize(table, i); left > 0;) {
    size_t n = left < static_cast<int64_t>(kCompareSize) ? static_cast<size_t>(left) : kCompareSize;
    if (std::fread(archivePiece, 1, n, archive) != n) return Check::kCannotReadArchive;
    // The lengths matched when this began, so a short read of f means the file shrank meanwhile.
    if (std::fread(filePiece, 1, n, f) != n) return Check::kChanged;
    // Reading goes on after a mismatch so that out still gets every byte of f.
    differs = differs || std::memcmp(archivePiece, filePiece, n) != 0;
    if (out && std::fwrite(filePiece, 1, n, out) != n) return Check::kCannotWrite;
    left -= n;
  }
  *position = table[i + 1].Offset;
  return differs ? Check::kDiffers : Check::kSame;
}

}  // namespace

Check CheckEntry(EntryFiles* files, std::FILE* archive, int64_t* position, const DatEntry* table,
                 int i, std::FILE* out, int64_t room, int64_t* length, FileId* id) {
  std::FILE* f;
  switch (OpenEntryFile(files, i, &f, id)) {
    case EntryFile::kFile: break;
    case EntryFile::kMissing:
    case EntryFile::kNoFolder: return Keep(archive, position, table, i, out, Check::kNoFile);
    case EntryFile::kUnsafe: return Keep(archive, position, table, i, out, Check::kUnsafe);
    case EntryFile::kSameFile: return Keep(archive, position, table, i, out, Check::kSameFile);
    case EntryFile::kNotAFile:
    case EntryFile::kSystem: return Check::kCannotRead;
  }
  // The file is read in pieces straight into the comparison's buffers.
  std::setvbuf(f, nullptr, _IONBF, 0);
  // kDiffers remains for a file of another length: left unread without out, copied whole with out.
  Check check = Check::kDiffers;
  bool read = true;
  if (!FileLength(f, length)) {
    check = Check::kCannotRead;
  } else if (*length == EntrySize(table, i)) {
    check = Compare(archive, position, table, i, f, out);
  } else if (!out) {
    read = false;
  } else if (*length > room) {
    check = Check::kTooLarge;
  } else {
    switch (CopyBytes(f, out, *length)) {
      case CopyResult::kDone: break;
      // A short read while copying means the file shrank after FileLength measured it.
      case CopyResult::kCannotRead: check = Check::kChanged; break;
      case CopyResult::kCannotWrite: check = Check::kCannotWrite; break;
    }
  }
  bool whole = check == Check::kSame || check == Check::kDiffers;
  // A file that grew after its length was taken has more to give.
  if (read && whole && std::fgetc(f) != EOF) check = Check::kChanged;
  // A read error on f replaces the result, except for archive and write failures, which keep their
  // own report.
  if (std::ferror(f) && check != Check::kCannotReadArchive && check != Check::kCannotWrite)
    check = Check::kCannotRead;
  // A failed close only spoils results that claim the whole file was seen.
  if (std::fclose(f) != 0 && whole) check = Check::kCannotRead;
  return check;
}

// kSame, kDiffers, kNoFile, kTooLarge and the archive and write failures have no line here.
const char* CheckLine(Check check) {
  switch (check) {
    case Check::kUnsafe: return "Unsafe name.";
    case Check::kSameFile: return "Same file.";
    case Check::kCannotRead: return "File cannot read.";
    case Check::kChanged: return "File changed.";
    default: return nullptr;
  }
}

// One entry reads as "0 of 1 entry changed"; any other count, zero included, takes "entries".
void PrintCount(int changed, int entries, int withoutFile) {
  std::printf("%d of %d %s changed, %d without a file.\n", changed, entries,
              entries == 1 ? "entry" : "entries", withoutFile);
}
