// zulist run for real in a fresh folder: console bytes, status, and no file
// written, changed or removed.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/dat_format.h"
#include "tests/damaged_tables.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

RunResult Zulist(const ScratchDir& dir, const std::vector<std::string>& args,
                 const RunOptions& options = {}) {
  return RunTool(dir.path(), ZULIST_PATH, args, options);
}

std::string Opened(const std::string& path, uint32_t head) {
  char line[32];
  std::snprintf(line, sizeof line, "Head:%X\n", head);
  return "File " + path + " Open.\n" + line;
}

std::string Closed(const std::string& path) { return "File " + path + " Close.\n"; }

struct Listing {
  const char* what;
  std::vector<TestEntry> entries;
  TestLayout layout;
  const char* lines;  // between the head line and the close line
};

TEST(Zulist, ListsEveryEntryInTableOrderWithTheTotal) {
  TestLayout gapAndTail;
  gapAndTail.head = 0xBEEF;
  gapAndTail.gap = "a gap after the table";
  gapAndTail.tail = "bytes past the end";
  gapAndTail.namePad = 'x';
  const Listing listings[] = {
      {"no entries", {}, {}, "0 entries, 0 bytes.\n"},
      {"one entry", {{"A.TXT", "a"}}, {}, "        38          1 A.TXT\n1 entry, 1 byte.\n"},
      {"sizes 0 and more, an unsafe name",
       {{"HELLO.TXT", "hello"}, {"README.TXT", "read me now."}, {"EMPTY.TXT", ""},
        {"../EVIL", std::string(130, 'e')}},
       {},
       "        89          5 HELLO.TXT\n"
       "        94         12 README.TXT\n"
       "       106          0 EMPTY.TXT\n"
       "       106        130 ../EVIL  (unsafe name)\n"
       "4 entries, 147 bytes.\n"},
      {"names of 12 characters, a gap and a tail",
       {{"TWELVE.CHARS", "12"}, {"ABCDEFGHIJKL", ""}, {"X", std::string(1000, 'x')}},
       gapAndTail,
       "        93          2 TWELVE.CHARS\n"
       "        95          0 ABCDEFGHIJKL\n"
       "        95       1000 X\n"
       "3 entries, 1002 bytes.\n"},
      {"one name twice",
       {{"TWICE", "first"}, {"TWICE", "second"}},
       {},
       "        55          5 TWICE\n"
       "        60          6 TWICE\n"
       "2 entries, 11 bytes.\n"},
  };
  for (const Listing& l : listings) {
    ScratchDir dir;
    std::string dat = MakeDat(l.entries, l.layout);
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = Zulist(dir, {"ZU.DAT"});
    uint32_t head = l.layout.head < 0 ? l.entries.size() : l.layout.head;
    EXPECT_EQ(r.out, Opened("ZU.DAT", head) + l.lines + Closed("ZU.DAT")) << l.what;
    EXPECT_EQ(r.status, 0) << l.what;
    EXPECT_EQ(r.err, "") << l.what;
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}})) << l.what;
  }
}

struct Name {
  std::string name;
  const char* shown;
  bool posixSafe;
  bool windowsSafe;
};

// Marked are exactly the names zuget refuses as unsafe on this platform;
// control bytes are escaped as zuget escapes them.
TEST(Zulist, MarksTheNamesZugetWouldRefuseHere) {
  const Name names[] = {
      {"PLAIN.TXT", "PLAIN.TXT", true, true},
      {"../UP", "../UP", false, false},
      {"/ABS", "/ABS", false, false},
      {"..", "..", false, false},
      {"sub/../../UP", "sub/../../UP", false, false},
      {"./A", "./A", true, true},
      {"..dots..", "..dots..", true, false},
      {"sub/.../x", "sub/.../x", true, false},
      {"\\ROOT", "\\ROOT", true, false},
      {"A\\..\\B", "A\\..\\B", true, false},
      {"C:X", "C:X", true, false},
      {"ZU.DAT:s", "ZU.DAT:s", true, false},
      {"AUX.TXT", "AUX.TXT", true, false},
      {"nul .x", "nul .x", true, false},
      {"lpt\xb9", "lpt\xb9", true, false},
      {"A.TXT.", "A.TXT.", true, false},
      {"A<B|C", "A<B|C", true, false},
      {"sub\\FILE", "sub\\FILE", true, true},
      {"\xe9t\xe9", "\xe9t\xe9", true, true},
      {"A\nB", "A\\nB", true, false},
      {"\x1b[2JX", "\\033[2JX", true, false},
      {"T\tR\rZ\x7f\x01", "T\\tR\\rZ\\177\\001", true, false},
  };
  std::vector<TestEntry> entries;
  for (const Name& n : names) entries.push_back({n.name, "d"});
  ScratchDir dir;
  fs::create_directory(dir / "work");
  std::string dat = MakeDat(entries);
  WriteFile(dir / "work/ZU.DAT", dat);

  std::string lines;
  int32_t offset = TableEnd(entries.size() + 1);
  for (const Name& n : names) {
    bool safe = kWindowsTools ? n.windowsSafe : n.posixSafe;
    char line[64];
    std::snprintf(line, sizeof line, "%10d %10d ", offset++, 1);
    lines += line + std::string(n.shown) + (safe ? "\n" : "  (unsafe name)\n");
  }
  RunResult r = RunTool(dir / "work", ZULIST_PATH, {"ZU.DAT"});
  EXPECT_EQ(r.out, Opened("ZU.DAT", entries.size()) + lines + "22 entries, 22 bytes.\n" +
                       Closed("ZU.DAT"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"work", "<dir>"}, {"work/ZU.DAT", dat}}));

  // zuget, run on the same archive, says "Unsafe name." for exactly those.
  RunResult unpacked = RunTool(dir / "work", ZUGET_PATH, {"ZU.DAT"});
  for (const Name& n : names) {
    bool marked = r.out.find(" " + std::string(n.shown) + "  (unsafe name)\n") != std::string::npos;
    bool refused = unpacked.out.find("Unsafe name. : " + std::string(n.shown) + "\n") != std::string::npos;
    EXPECT_EQ(marked, refused) << n.shown;
  }
}

// A name that reaches a file an earlier entry of another name reached is
// marked; one of the same bytes is not, as it replaces that file. An entry
// that is the archive itself is marked, however it is spelled. Neither
// needs anything but the archive in the folder.
TEST(Zulist, MarksNamesThatReachAnEarlierEntrysFileOrTheArchive) {
  const char kSame[] = "  (same file as an earlier entry)";
  const char kArchive[] = "  (the archive itself)";
  const struct {
    const char* name;
    const char* posixMark;
    const char* windowsMark;
  } names[] = {
      {"a.txt", "", ""},
      {"A.TXT", "", kSame},
      {"a.txt", "", ""},             // the same bytes: later wins
      {"A.TXT", "", kSame},          // the first owner is a.txt
      {"DATA/x.txt", "", ""},
      {"DATA\\x.txt", "", kSame},
      {"data/./X.TXT", "", kSame},
      {"DATA//x.txt", kSame, kSame},
      {"DATA/./x.txt", kSame, kSame},
      {"\xE9.txt", "", ""},            // é.txt in code page 1252
      {"\xC9.TXT", "", kSame},         // É.TXT
      {"ZU.DAT", kArchive, kArchive},
      {"./ZU.DAT", kArchive, kArchive},
      {"zu.dat", "", kArchive},
      {"B", "", ""},
  };
  std::vector<TestEntry> entries;
  for (const auto& n : names) entries.push_back({n.name, "d"});
  ScratchDir dir;
  std::string dat = MakeDat(entries);
  WriteFile(dir / "ZU.DAT", dat);
  fs::create_directory(dir / "DATA");
  std::string lines;
  int32_t offset = TableEnd(entries.size() + 1);
  for (const auto& n : names) {
    char line[32];
    std::snprintf(line, sizeof line, "%10d %10d ", offset++, 1);
    lines += line + std::string(n.name) + (kWindowsTools ? n.windowsMark : n.posixMark) + "\n";
  }
  RunResult r = Zulist(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out, Opened("ZU.DAT", entries.size()) + lines + "15 entries, 15 bytes.\n" +
                       Closed("ZU.DAT"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"DATA", "<dir>"}}));

  // zuget says "Same file." for exactly the entries marked.
  RunResult unpacked = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"});
  for (const auto& n : names) {
    bool marked = *(kWindowsTools ? n.windowsMark : n.posixMark) != '\0';
    bool refused = unpacked.out.find("Same file. : " + std::string(n.name) + "\n") != std::string::npos;
    EXPECT_EQ(marked, refused) << n.name << "\n" << unpacked.out;
  }

  // Run from another folder, the archive is ZU.DAT there only.
  fs::create_directory(dir / "sub");
  r = RunTool(dir / "sub", ZULIST_PATH, {"../ZU.DAT"});
  EXPECT_EQ(r.out.find(kArchive), std::string::npos) << r.out;
}

// Offsets reach 2^31 - 1: the one entry after a table of two records is at
// most 2^31 - 1 - 38 bytes. Sparse files, no disk.
TEST(Zulist, LargestEntriesAndArchivesLongerThanAnOffsetReaches) {
  struct Large {
    std::vector<TestEntry> entries;
    int64_t fileSize;
    const char* lines;
  };
  const Large cases[] = {
      {{{"BIG", ""}}, kMaxOffset, "        38 2147483609 BIG\n1 entry, 2147483609 bytes.\n"},
      {{{"BIG", ""}}, int64_t{5} << 30, "        38 2147483609 BIG\n1 entry, 2147483609 bytes.\n"},
      {{{"EMPTY", ""}, {"BIG", ""}},
       kMaxOffset,
       "        55          0 EMPTY\n        55 2147483592 BIG\n2 entries, 2147483592 bytes.\n"},
  };
  for (const Large& c : cases) {
    ScratchDir dir;
    std::string dat = MakeDat(c.entries);
    SetOffset(&dat, c.entries.size(), static_cast<int32_t>(kMaxOffset));
    WriteFile(dir / "ZU.DAT", dat);
    fs::resize_file(dir / "ZU.DAT", c.fileSize);
    RunResult r = Zulist(dir, {"ZU.DAT"});
    EXPECT_EQ(r.out, Opened("ZU.DAT", c.entries.size()) + c.lines + Closed("ZU.DAT")) << c.fileSize;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "ZU.DAT")), c.fileSize);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  }
}

// Bytes read so far by this process and by the children it has waited for.
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// The listing comes from the table alone: one over 1 GiB of entries reads
// no more than one over the same table with entries of a byte each, but for
// the few blocks of 64 KiB in which the loader reads the table.
TEST(Zulist, ReadsNoEntryData) {
  const int kEntries = 64;
  const int32_t kHuge = 16 << 20;
  std::vector<TestEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back({"E" + std::to_string(i), "d"});
  const int32_t tableEnd = TableEnd(kEntries + 1);
  std::string small = MakeDat(entries);
  std::string huge = small.substr(0, tableEnd);
  for (int i = 0; i <= kEntries; ++i) SetOffset(&huge, i, tableEnd + i * kHuge);
  ScratchDir dir;
  WriteFile(dir / "SMALL.DAT", small);
  WriteFile(dir / "HUGE.DAT", huge);
  fs::resize_file(dir / "HUGE.DAT", tableEnd + int64_t{kEntries} * kHuge);

  int64_t start = BytesRead();
  ASSERT_GE(start, 0) << "no /proc/self/io";
  RunResult s = Zulist(dir, {"SMALL.DAT"});
  int64_t between = BytesRead();
  RunResult h = Zulist(dir, {"HUGE.DAT"});
  int64_t end = BytesRead();
  ASSERT_EQ(s.status, 0) << s.out;
  ASSERT_EQ(h.status, 0) << h.out;
  char line[64];
  std::snprintf(line, sizeof line, "%10d %10d E63\n", tableEnd + 63 * kHuge, kHuge);
  EXPECT_NE(h.out.find(line), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("64 entries, 1073741824 bytes.\n"), std::string::npos) << h.out;
  // Reading any one entry would add 16 MiB, the start of each 64 KiB a time.
  EXPECT_LT((end - between) - (between - start), 1 << 20)
      << "small: " << between - start << " bytes, huge: " << end - between;
}

// A damaged table is refused with the other tools' own lines, nothing is
// listed, and the status is 255.
TEST(Zulist, RefusesWhatTheOtherToolsRefuse) {
  for (const Damage& c : DamagedTables()) {
    ScratchDir dir;
    std::string dat = c.damage();
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = Zulist(dir, {"ZU.DAT"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\n" + std::string(c.lines)) << c.what;
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}})) << c.what;
    RunResult unpacked = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"});
    EXPECT_EQ(unpacked.out, r.out) << c.what;
  }

  ScratchDir dir;
  RunResult r = Zulist(dir, {"NONE.DAT"});
  EXPECT_EQ(r.out, "File Not Found.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder is there but is no archive, on either system.
TEST(Zulist, FolderIsRefused) {
  ScratchDir dir;
  fs::create_directory(dir / "SUB.DAT");
  RunResult r = Zulist(dir, {"SUB.DAT"});
  EXPECT_EQ(r.out, "File SUB.DAT Open.\nFile cannot read. : SUB.DAT\n");
  EXPECT_EQ(r.status, 255);
}

TEST(Zulist, TableLargerThanMemoryIsOutOfMemory) {
  SKIP_UNDER_WINE("an address-space limit leaves wine itself unable to start");
  ScratchDir dir;
  const int64_t records = 4 << 20;  // about 80 MiB as a table in memory
  std::string dat(TableEnd(records), '\0');
  unsigned char bytes[4];
  EncodeFixed32(bytes, static_cast<uint32_t>(TableEnd(records)));
  for (int64_t i = 0; i < records; ++i) {
    dat.replace(RecordPosition(i), 4, reinterpret_cast<const char*>(bytes), 4);
    if (i + 1 < records) dat[RecordPosition(i) + kOffsetSize] = 'A';
  }
  WriteFile(dir / "ZU.DAT", dat);
  RunOptions limited;
  limited.addressLimit = 64L << 20;
  RunResult r = Zulist(dir, {"ZU.DAT"}, limited);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:0\nOut of memory.\n");
  EXPECT_EQ(r.status, 255);
}

TEST(Zulist, WrongArgumentCountPrintsOnlyTheUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"ZU.DAT", "ZU2.DAT"}, {"ZU.DAT", "ZU2.DAT", "A"}}) {
    ScratchDir dir;
    std::string dat = MakeDat({{"A", "a"}});
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = Zulist(dir, args);
    EXPECT_EQ(r.out, "zulist ZU.DAT\n") << args.size();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}}));
  }
}

// Standard output that cannot take the listing fails the run; no console
// line lands in a file.
TEST(Zulist, StandardOutputThatCannotBeWritten) {
  for (const NamedOptions& c : UnwritableStandardOutputs()) {
    ScratchDir dir;
    std::string dat = MakeDat({{"A", "first"}, {"B", "second"}});
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = Zulist(dir, {"ZU.DAT"}, c.options);
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}})) << c.what;
  }
}

}  // namespace
