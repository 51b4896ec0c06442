/*
 * Tests LoadDatTable on archives that MakeDat builds and that are written to a scratch folder as
 * ZU.DAT. Load captures standard output around the call. On success it copies the returned records
 * into a vector, notes where the handed-over stream stands and closes that stream. Each test can
 * then compare the printed lines, the records and that position. On failure no stream is touched
 * and the position stays -1.
 */
#include "archive/dat_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/damaged_tables.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

struct Loaded {
  bool ok;
  std::string out;
  std::vector<DatEntry> table;
  long position;  // of the stream handed over
};

Loaded Load(const std::string& path) {
  std::FILE* archive = nullptr;
  std::unique_ptr<DatEntry[]> table;
  int count = 0;
  // Capture starts before the call so that the open line and the Head line land in out;
  // GetCapturedStdout in the initializer below ends it.
  testing::internal::CaptureStdout();
  FileId id;
  bool ok = LoadDatTable(path, &archive, &table, &count, &id);
  Loaded result{ok, testing::internal::GetCapturedStdout(), {}, -1};
  if (ok) {
    // On success the caller holds both the record array and the open stream, so the records are
    // copied out and ftell is read before the stream is closed.
    result.table.assign(table.get(), table.get() + count);
    result.position = std::ftell(archive);
    EXPECT_EQ(std::fclose(archive), 0);
  }
  return result;
}

Loaded LoadBytes(const ScratchDir& dir, const std::string& dat) {
  WriteFile(dir / "ZU.DAT", dat);
  return Load(dir / "ZU.DAT");
}

std::string Opened(const ScratchDir& dir) { return "File " + (dir / "ZU.DAT") + " Open.\n"; }

TEST(LoadDatTable, LoadsEveryRecordWithTheTerminatorsOffset) {
  ScratchDir dir;
  TestLayout layout;
  layout.head = 26;
  // The gap is padded so the first entry's data starts at byte 55. Traced: A's 5 bytes run from 55
  // to 60 and B's 7 bytes from 60 to 67, so the terminator's Offset, 67, marks the end of the
  // data. Head 26 prints as 1A.
  layout.gap = std::string(55 - TableEnd(3), 'g');
  Loaded got = LoadBytes(dir, MakeDat({{"A.TXT", "12345"}, {"B.TXT", "1234567"}}, layout));
  ASSERT_TRUE(got.ok) << got.out;
  EXPECT_EQ(got.out, Opened(dir) + "Head:1A\n");
  ASSERT_EQ(got.table.size(), 3u);
  EXPECT_EQ(got.table[0].Offset, 55);
  EXPECT_EQ(got.table[1].Offset, 60);
  EXPECT_EQ(got.table[2].Offset, 67);
  EXPECT_STREQ(got.table[0].Name, "A.TXT");
  EXPECT_STREQ(got.table[1].Name, "B.TXT");
  EXPECT_EQ(got.table[2].Name[0], '\0');
  // A size is the next record's Offset less this one's: 67 - 60 = 7.
  EXPECT_EQ(EntrySize(got.table.data(), 1), 7);
  // The stream is left just past the terminator, not at the first entry's data.
  EXPECT_EQ(got.position, TableEnd(3));
}

TEST(LoadDatTable, TerminatorAloneIsATableOfOneRecord) {
  ScratchDir dir;
  Loaded got = LoadBytes(dir, MakeDat({}));
  ASSERT_TRUE(got.ok) << got.out;
  EXPECT_EQ(got.out, Opened(dir) + "Head:0\n");
  ASSERT_EQ(got.table.size(), 1u);
  // With no entries, the terminator's Offset points just past its own one-record table.
  EXPECT_EQ(got.table[0].Offset, TableEnd(1));
}

TEST(LoadDatTable, NameFieldIsKeptWholeAndOnlyItsFirstByteEndsTheTable) {
  ScratchDir dir;
  TestLayout layout;
  layout.namePad = 'x';
  Loaded got = LoadBytes(dir, MakeDat({{"TWELVE.CHARS", "a"}, {"B", "b"}}, layout));
  ASSERT_TRUE(got.ok) << got.out;
  ASSERT_EQ(got.table.size(), 3u);
  // All 13 bytes of the Name field are kept, the padding after the NUL too; only a first byte of 0
  // ends the table.
  EXPECT_EQ(std::string(got.table[0].Name, kNameSize), std::string("TWELVE.CHARS\0", 13));
  EXPECT_EQ(std::string(got.table[1].Name, kNameSize), std::string("B\0xxxxxxxxxxx", 13));
}

// Head is printed as read and only sizes the first reservation: the table
// always runs to its terminator.
TEST(LoadDatTable, HeadNeitherLimitsNorSizesTheTable) {
  // Head is printed in upper-case hex without leading zeros, so 0xFFFFFFFF shows as FFFFFFFF.
  // Whatever Head says, all 600 entries and the terminator are read.
  for (uint32_t head : {0u, 1u, 2u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    ScratchDir dir;
    std::vector<TestEntry> entries;
    for (int i = 0; i < 600; ++i) entries.push_back({"F" + std::to_string(i), std::string(i % 7, 'd')});
    TestLayout layout;
    layout.head = head;
    Loaded got = LoadBytes(dir, MakeDat(entries, layout));
    ASSERT_TRUE(got.ok) << got.out;
    char line[32];
    std::snprintf(line, sizeof line, "Head:%X\n", head);
    EXPECT_EQ(got.out, Opened(dir) + line);
    ASSERT_EQ(got.table.size(), 601u) << head;
    EXPECT_STREQ(got.table[599].Name, "F599");
    EXPECT_EQ(got.position, TableEnd(601));
  }
}

TEST(LoadDatTable, MissingFileIsNotFound) {
  ScratchDir dir;
  Loaded got = Load(dir / "NONE.DAT");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.out, "File Not Found.\n");
}

TEST(LoadDatTable, FolderCannotBeRead) {
  ScratchDir dir;
  Loaded got = Load(dir.path());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.out, "File " + dir.path() + " Open.\nFile cannot read. : " + dir.path() + "\n");
}

TEST(LoadDatTable, DamagedTablesAreRefusedWithTheirFirstFault) {
  for (const Damage& d : DamagedTables()) {
    ScratchDir dir;
    Loaded got = LoadBytes(dir, d.damage());
    EXPECT_FALSE(got.ok) << d.what;
    EXPECT_EQ(got.out, Opened(dir) + d.lines) << d.what;
  }
}

TEST(LoadDatTable, EdgesThatStaySound) {
  ScratchDir dir;
  // "gap bytes" is 9 bytes long, which puts the first entry at TableEnd(4) + 9. kThree's three
  // entries plus the terminator make four records.
  std::string d = MakeDat(kThree, {-1, "gap bytes", "tail bytes", '\0'});
  SetOffset(&d, 3, static_cast<int32_t>(d.size()));  // last entry runs to the end of the file
  Loaded got = LoadBytes(dir, d);
  ASSERT_TRUE(got.ok) << got.out;
  EXPECT_EQ(got.table[0].Offset, TableEnd(4) + 9);
  // A terminator Offset equal to the file's size is accepted.
  EXPECT_EQ(got.table[3].Offset, static_cast<int32_t>(d.size()));

  std::string empties = MakeDat({{"A", ""}, {"B", ""}});
  got = LoadBytes(dir, empties);
  ASSERT_TRUE(got.ok) << got.out;
  // Empty entries share one Offset, here the first entry's and the terminator's.
  EXPECT_EQ(got.table[0].Offset, got.table[2].Offset);
}

}  // namespace
