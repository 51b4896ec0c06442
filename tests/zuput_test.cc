// zuput run for real in a fresh folder: console bytes, status, the new
// archive against one built here from the expected entries, and inputs that
// stay as they were.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/dat_format.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Runs the tool with the scratch folder as its working folder, so every relative path in args
// resolves from there and is printed as given; options default to none.
RunResult Zuput(const ScratchDir& dir, const std::vector<std::string>& args,
                const RunOptions& options = {}) {
  return RunTool(dir.path(), ZUPUT_PATH, args, options);
}

// Takes the entries by value and changes the copy: every entry whose name equals the given one
// byte for byte gets the new data, order is kept, and with no match the list comes back as it was.
std::vector<TestEntry> Replaced(std::vector<TestEntry> entries, const std::string& name,
                                const std::string& data) {
  for (TestEntry& e : entries)
    if (e.name == name) e.data = data;
  return entries;
}

// Shared entries for most tests. MID.BIN is built with an explicit length of 5 so that its NUL and
// 0xff bytes are kept.
const std::vector<TestEntry> kEntries = {
    {"FIRST.TXT", "the first entry"}, {"MID.BIN", std::string("\0mid\xff", 5)}, {"LAST", "last one"}};

TEST(Zuput, ReplacesTheEntryAndMovesEveryLaterOffset) {
  struct Case {
    const char* name;
    std::string data;
  };
  // Each of the first, middle and last entries grows and shrinks to empty; 70000 bytes passes 64
  // KiB, the size from which the kernel is asked to copy.
  const Case cases[] = {
      {"FIRST.TXT", "a first entry that has grown a good deal longer"},
      {"FIRST.TXT", ""},
      {"MID.BIN", "m"},
      {"MID.BIN", std::string(70000, 'M')},
      {"LAST", "the last entry, longer"},
      {"LAST", ""},
  };
  // A head other than the entry count (0x1A against 3 entries) shows the head is copied, not
  // recounted; the gap and the name padding must also come through unchanged.
  TestLayout layout;
  layout.head = 0x1A;
  layout.gap = "gap kept as it was";
  layout.namePad = '~';
  for (const Case& c : cases) {
    ScratchDir dir;
    // Set again each round because the expected archive below is built from the same layout with
    // the tail cleared.
    layout.tail = "not carried over";
    std::string dat = MakeDat(kEntries, layout);
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / c.name, c.data);

    RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", c.name});
    // The head is printed in upper-case hex: 0x1A shows as 1A.
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1A\n" + std::string(c.name) + " done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    // The new archive ends at the old terminator offset, so the bytes past the end are not copied.
    layout.tail.clear();
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                           {c.name, c.data},
                                           {"NEW.DAT", MakeDat(Replaced(kEntries, c.name, c.data), layout)}}))
        << c.name << " with " << c.data.size() << " bytes";
  }
}

// Names are matched byte for byte: "last" meets no entry, so no done line is printed, the run
// still succeeds, and the new archive is the old one with its tail dropped.
TEST(Zuput, NoEntryOfThatNameCopiesTheArchiveUpToItsEnd) {
  ScratchDir dir;
  TestLayout layout;
  layout.tail = "dropped";
  WriteFile(dir / "ZU.DAT", MakeDat(kEntries, layout));
  WriteFile(dir / "last", "lower case is another name");
  RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "last"});
  // Head:3 is the default head, the entry count, as the listing tests also compute it.
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat(kEntries));
}

// Sizes 2, 1, 6, 1 become 4, 1, 4, 1: X and the second DUP move 2 bytes later, the second DUP
// shrinks by 2, so Y and the terminator stay where they were.
TEST(Zuput, EveryRecordOfTheNameIsReplacedAndTheOffsetsAddUp) {
  ScratchDir dir;
  std::vector<TestEntry> entries = {{"DUP", "12"}, {"X", "x"}, {"DUP", "123456"}, {"Y", "y"}};
  WriteFile(dir / "ZU.DAT", MakeDat(entries));
  WriteFile(dir / "DUP", "four");
  RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "DUP"});
  // One done line for each record replaced.
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\nDUP done.\nDUP done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat(Replaced(entries, "DUP", "four")));
}

// Exactly three arguments are accepted; none, two and four each get the two usage lines and status
// 255, and the folder still holds only its two inputs.
TEST(Zuput, WrongArgumentCountPrintsOnlyTheUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"ZU.DAT", "NEW.DAT"}, {"ZU.DAT", "NEW.DAT", "LAST", "MORE"}}) {
    ScratchDir dir;
    WriteFile(dir / "ZU.DAT", MakeDat(kEntries));
    WriteFile(dir / "LAST", "x");
    RunResult r = Zuput(dir, args);
    EXPECT_EQ(r.out, "Use this!\nzuput DatFile newDatFile ChangeFile\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()).size(), 2u);
  }
}

// Each refusal comes before the new archive exists, and leaves an older
// file of that name as it was.
TEST(Zuput, RefusalsLeaveTheNewArchiveUncreated) {
  std::string dat = MakeDat(kEntries);
  std::string damaged = dat;
  // Record 1's name is filled with N, which the tool refuses as a bad name after printing the
  // head.
  FillName(&damaged, 1, 'N');
  struct Case {
    const char* what;
    // An empty archive or change text means that file is not written at all, so an empty change
    // file is not among these cases.
    std::string archive;  // empty for none
    std::string change;
    const char* lines;
  };
  // The missing change file is reported with no Open line, so it is looked for before the archive
  // is opened.
  const Case cases[] = {
      {"missing change file", dat, "", "File Not Found.\n"},
      {"missing archive", "", "new", "File Not Found.\n"},
      {"damaged archive", damaged, "new", "File ZU.DAT Open.\nHead:3\nBad name in record 1.\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Files before;
    if (!c.archive.empty()) before["ZU.DAT"] = c.archive;
    if (!c.change.empty()) before["LAST"] = c.change;
    for (const auto& [name, data] : before) WriteFile(dir / name, data);
    RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "LAST"});
    EXPECT_EQ(r.out, c.lines) << c.what;
    EXPECT_EQ(r.status, 255) << c.what;
    // before holds only the inputs, so equality shows NEW.DAT was never made.
    EXPECT_EQ(Snapshot(dir.path()), before) << c.what;
  }
}

// The folder nodir does not exist; the archive is opened and its head read before the output is
// tried, and the path is reported as given.
TEST(Zuput, NewArchiveThatCannotBeCreated) {
  ScratchDir dir;
  WriteFile(dir / "ZU.DAT", MakeDat(kEntries));
  WriteFile(dir / "LAST", "x");
  RunResult r = Zuput(dir, {"ZU.DAT", "nodir/NEW.DAT", "LAST"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nFile cannot open. : nodir/NEW.DAT\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()).size(), 2u);
}

// Each target reaches an input: the archive by its own name, with ./, through a hard link and a
// relative symlink; the change file with ./, through an absolute symlink and by absolute path. The
// hard link shares no spelling with the archive, so the refusal has to go by the file reached.
TEST(Zuput, NeverWritesOverAnInput) {
  ScratchDir dir;
  std::string dat = MakeDat(kEntries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "LAST", "new last");
  fs::create_hard_link(dir / "ZU.DAT", dir / "HARD.DAT");
  fs::create_symlink("ZU.DAT", dir / "SOFT.DAT");
  fs::create_symlink(dir / "LAST", dir / "SOFT.CHG");
  Files before = Snapshot(dir.path());
  for (std::string target : std::vector<std::string>{"ZU.DAT", "./ZU.DAT", "HARD.DAT", "SOFT.DAT", "./LAST", "SOFT.CHG",
                             dir / "LAST"}) {
    RunResult r = Zuput(dir, {"ZU.DAT", target, "LAST"});
    // The target is echoed as given, after the archive's open and head lines.
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nSame file. : " + target + "\n");
    EXPECT_EQ(r.status, 255);
    // Links are part of the snapshot, so neither a link nor the file it reaches may change.
    EXPECT_EQ(Snapshot(dir.path()), before) << target;
  }
}

TEST(Zuput, OffsetsThatWouldPass31BitsAreRefused) {
  ScratchDir dir;
  // Sparse files: the sizes are real but cost no disk.
  std::string dat = MakeDat({{"A", "a"}, {"HOLE", ""}});
  // kMaxOffset is 2^31 - 1 (38 + 2147483609 in the listing tests). With the terminator at 2^31 -
  // 3, HOLE spans nearly the whole file.
  int64_t end = kMaxOffset - 2;
  SetOffset(&dat, 2, static_cast<int32_t>(end));
  WriteFile(dir / "ZU.DAT", dat);
  fs::resize_file(dir / "ZU.DAT", end);
  // A grows from 1 to 4 bytes, so every later offset moves by 3 and the terminator goes from 2^31
  // - 3 to 2^31, one past the largest offset.
  WriteFile(dir / "A", "abcd");  // moves the terminator past 2^31 - 1

  RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "A"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nArchive too large.\n");
  EXPECT_EQ(r.status, 255);
  // The refusal comes before the output is created.
  EXPECT_FALSE(fs::exists(dir / "NEW.DAT"));

  // No entry of SMALL.DAT is named B, yet the run is refused: a change file of 2^31 bytes is
  // turned away without any record to replace.
  WriteFile(dir / "B", "");
  fs::resize_file(dir / "B", kMaxOffset + 1);
  WriteFile(dir / "SMALL.DAT", MakeDat(kEntries));
  r = Zuput(dir, {"SMALL.DAT", "NEW.DAT", "B"});
  EXPECT_EQ(r.out, "File SMALL.DAT Open.\nHead:3\nArchive too large.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(fs::exists(dir / "NEW.DAT"));
}

// A failure leaves an older newDatFile as it was, and no file beside it.
TEST(Zuput, FullDiskLeavesTheOldNewArchive) {
  // NEW.DAT already exists; the limit makes any write past 4096 bytes fail, and in both rounds the
  // new archive would be larger than that.
  ScratchDir dir;
  std::string dat = MakeDat(kEntries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "NEW.DAT", "an older archive");
  RunOptions limited;
  limited.fileSizeLimit = 4096;
  // Small enough for the buffer alone, and large enough for the kernel.
  for (size_t size : {5000, 300000}) {
    WriteFile(dir / "LAST", std::string(size, 'L'));
    RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "LAST"}, limited);
    // The test expects the done line only below 64 KiB: there the entry goes through the buffer
    // and the failing write comes later, while 300000 bytes are handed to the kernel and fail
    // before done.
    std::string done = size < 65536 ? "LAST done.\n" : "";
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\n" + done + "File cannot write. : NEW.DAT\n");
    EXPECT_EQ(r.status, 255);
    // The old archive keeps its bytes and no other file is left beside it.
    EXPECT_EQ(Snapshot(dir.path()),
              (Files{{"ZU.DAT", dat}, {"LAST", std::string(size, 'L')}, {"NEW.DAT", "an older archive"}}));
  }
}

// ChangeFile is opened once: measured, read and compared through that one
// opening. The test steps in once it is measured (as the archive is
// opened): another file put at its name is never read, and the file itself,
// changed in place, is.
TEST(Zuput, ChangeFileSwappedOrChangedAfterItWasMeasured) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    const char* line;
    std::string data;  // the new entry, when the run succeeds
  };
  // SECRET has the change file's length, 10 bytes, and mode 0600; a run that read through the
  // swapped-in link would put those bytes into NEW.DAT, which the expected snapshot rules out.
  const std::string secret = "ten secret";
  // Every swap keeps the first file's "ten bytes!" as the entry; a change in place to 5 or 11
  // bytes no longer matches the measured 10 and is refused; one of the same length is read as it
  // now is.
  const Case cases[] = {
      {"gone", [](const std::string& p) { fs::remove(p); }, "MID.BIN done.\nFile ZU.DAT Close.\n",
       "ten bytes!"},
      {"swapped for a link to another file of its length",
       [](const std::string& p) { fs::remove(p); fs::create_symlink("SECRET", p); },
       "MID.BIN done.\nFile ZU.DAT Close.\n", "ten bytes!"},
      {"swapped for another file of its length",
       [](const std::string& p) { fs::remove(p); WriteFile(p, "ten other!"); },
       "MID.BIN done.\nFile ZU.DAT Close.\n", "ten bytes!"},
      {"swapped for a folder", [](const std::string& p) { fs::remove(p); fs::create_directory(p); },
       "MID.BIN done.\nFile ZU.DAT Close.\n", "ten bytes!"},
      {"swapped for a FIFO", [](const std::string& p) { fs::remove(p); mkfifo(p.c_str(), 0644); },
       "MID.BIN done.\nFile ZU.DAT Close.\n", "ten bytes!"},
      {"shorter", [](const std::string& p) { WriteFile(p, "short"); }, "File changed. : MID.BIN\n", ""},
      {"longer", [](const std::string& p) { WriteFile(p, "eleven byte"); }, "File changed. : MID.BIN\n", ""},
      {"same length", [](const std::string& p) { WriteFile(p, "ten bytes?"); },
       "MID.BIN done.\nFile ZU.DAT Close.\n", "ten bytes?"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string dat = MakeDat(kEntries);
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / "NEW.DAT", "an older archive");
    WriteFile(dir / "MID.BIN", "ten bytes!");
    WriteFile(dir / "SECRET", secret);
    ASSERT_EQ(chmod((dir / "SECRET").c_str(), 0600), 0);
    RunOptions options;
    // Fires just before the archive's openat, when the change file has already been measured, and
    // makes the change there.
    Fault measured;
    measured.syscall = SYS_openat;
    measured.file = "ZU.DAT";
    const std::string path = dir / "MID.BIN";
    // Captures c and path by reference; both outlive the run within this round.
    measured.before = [&](int) { c.change(path); };
    // Counts every openat of MID.BIN, so a second opening by name would make its count 2.
    Fault reopened;
    reopened.syscall = SYS_openat;
    reopened.file = "MID.BIN";
    reopened.every = true;
    options.faults = {measured, reopened};
    RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "MID.BIN"}, options);
    SCOPED_TRACE(c.what);
    // One hit each: the archive opened once and the change file opened once.
    EXPECT_EQ(r.faultHits, (std::vector<int>{1, 1})) << "ChangeFile opened again by its name";
    EXPECT_EQ(r.out, std::string("File ZU.DAT Open.\nHead:3\n") + c.line);
    // Failing cases carry empty data and must end with status 255.
    EXPECT_EQ(r.status, c.data.empty() ? 255 : 0);
    Files left = Snapshot(dir.path());
    // MID.BIN differs per case (gone, a link, a folder, a FIFO), so it is left out of the
    // comparison.
    left.erase("MID.BIN");
    EXPECT_EQ(left, (Files{{"ZU.DAT", dat}, {"SECRET", secret},
                           {"NEW.DAT", c.data.empty() ? "an older archive"
                                                      : MakeDat(Replaced(kEntries, "MID.BIN", c.data))}}));
  }
}

// The huge entry is 512 MiB against an address limit of 128 MiB, so it cannot be held whole in
// memory.
TEST(Zuput, EntryLargerThanMemoryIsCopiedWhole) {
  ScratchDir dir;
  std::string dat = MakeDat({{"HUGE", ""}, {"LAST", "l"}});
  const int64_t huge = int64_t{512} << 20;
  // HUGE is empty and LAST is "l", so the built archive ends with that byte and start is the end
  // of the table, where HUGE begins.
  const int64_t start = dat.size() - 1;
  SetOffset(&dat, 1, static_cast<int32_t>(start + huge));
  SetOffset(&dat, 2, static_cast<int32_t>(start + huge + 1));
  // The table and "HEAD" are written, the file is extended sparse to where LAST begins, and "l" is
  // appended below.
  WriteFile(dir / "ZU.DAT", dat.substr(0, start) + "HEAD");
  fs::resize_file(dir / "ZU.DAT", start + huge);
  {
    std::FILE* f = std::fopen((dir / "ZU.DAT").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("l", 1, 1, f), 1u);
    ASSERT_EQ(std::fclose(f), 0);
  }
  WriteFile(dir / "LAST", "new");
  RunOptions limited;
  // wine itself cannot start in so little address space.
  if (!kWindowsTools) limited.addressLimit = 128L << 20;
  RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "LAST"}, limited);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nLAST done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  // "new" is 2 bytes longer than "l": start + huge + 1 becomes start + huge + 3.
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(dir / "NEW.DAT")), start + huge + 3);
  // The moved table, then the huge entry's bytes, hole included, then "new".
  std::string table = dat.substr(0, start);
  // Only the terminator moves; LAST still starts right after the huge entry.
  SetOffset(&table, 2, static_cast<int32_t>(start + huge + 3));
  std::FILE* a = std::fopen((dir / "ZU.DAT").c_str(), "rb");
  std::FILE* b = std::fopen((dir / "NEW.DAT").c_str(), "rb");
  ASSERT_TRUE(a && b);
  std::string x(start, '\0'), y(start, '\0');
  bool same = std::fread(x.data(), 1, start, a) == static_cast<size_t>(start) &&
              std::fread(y.data(), 1, start, b) == static_cast<size_t>(start) && y == table;
  x.resize(1 << 20);
  y.resize(1 << 20);
  // Compares the huge entry 1 MiB at a time, so the test itself never holds it whole.
  for (int64_t left = huge; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, x.size()));
    same = same && std::fread(x.data(), 1, n, a) == n && std::fread(y.data(), 1, n, b) == n &&
           x.compare(0, n, y, 0, n) == 0;
    left -= n;
  }
  char rest[8];
  // Exactly 3 bytes must remain in NEW.DAT after the huge entry, and they are "new".
  same = same && std::fread(rest, 1, sizeof rest, b) == 3 && std::string(rest, 3) == "new";
  std::fclose(a);
  std::fclose(b);
  EXPECT_TRUE(same);
}

// A newDatFile that is not a regular file once links are followed is
// refused before anything is written, and left as it was.
TEST(Zuput, OnlyRegularFilesAreOutputs) {
  ScratchDir dir;
  std::string dat = MakeDat(kEntries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "LAST", "x");
  fs::create_directory(dir / "FOLDER");
  ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0644), 0);
  Files before = Snapshot(dir.path());
  // Under wine only the folder: the others are POSIX paths. Devices are the
  // test's own (see the safety tests), never the machine's.
  std::vector<std::string> targets = {"FOLDER", "FIFO"};
  if (kWindowsTools) targets = {"FOLDER"};
  for (const std::string& target : targets) {
    RunResult r = Zuput(dir, {"ZU.DAT", target, "LAST"});
    // Refused after the head is shown, with the open message rather than the same-file one.
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nFile cannot open. : " + target + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), before) << target;
  }
}

// The new archive replaces the file a link leads to, beside that file, and
// takes the permission bits of the file it replaces.
TEST(Zuput, KeepsTheLinkAndThePermissionsOfTheOldArchive) {
  SKIP_UNDER_WINE("POSIX links, FIFOs and modes; wine shows a Linux link as what it leads to");
  // elsewhere is a second scratch folder, so the replaced file lies outside the tool's working
  // folder.
  ScratchDir dir, elsewhere;
  std::string dat = MakeDat(kEntries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "LAST", "x");
  WriteFile(elsewhere / "REAL.DAT", "old");
  // Mode 0640, which the new file must take over.
  fs::permissions(elsewhere / "REAL.DAT", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(elsewhere / "REAL.DAT", dir / "LINK.DAT");
  // CHAIN.DAT reaches REAL.DAT through two links, the first one relative.
  fs::create_symlink("LINK.DAT", dir / "CHAIN.DAT");
  std::string expected = MakeDat(Replaced(kEntries, "LAST", "x"));
  for (const char* name : {"LINK.DAT", "CHAIN.DAT"}) {
    RunResult r = Zuput(dir, {"ZU.DAT", name, "LAST"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nLAST done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    // Both links remain links with the same targets; only the file they lead to changes.
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                           {"LAST", "x"},
                                           {"LINK.DAT", "-> " + (elsewhere / "REAL.DAT")},
                                           {"CHAIN.DAT", "-> LINK.DAT"}}));
    // Nothing but REAL.DAT in elsewhere: no file is left beside the replaced one.
    EXPECT_EQ(Snapshot(elsewhere.path()), (Files{{"REAL.DAT", expected}}));
    EXPECT_EQ(fs::status(elsewhere / "REAL.DAT").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Restores the old bytes so that the second link starts from the same state.
    WriteFile(elsewhere / "REAL.DAT", "old");
  }
}

// A signal at any moment leaves either the old newDatFile or the whole new
// one, and, unless it is SIGKILL, no file beside it.
TEST(Zuput, SignalsLeaveTheOldArchiveOrTheWholeNewOne) {
  SKIP_UNDER_WINE("POSIX signals");
  ScratchDir dir;
  // A 32 MiB entry keeps the run going long enough for signals at 0 to 60 ms to land during the
  // copy.
  std::vector<TestEntry> entries = {{"BIG", std::string(32 << 20, 'b')}, {"LAST", "last"}};
  std::string dat = MakeDat(entries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "LAST", "the new last entry");
  std::string whole = MakeDat(Replaced(entries, "LAST", "the new last entry"));
  int old = 0, replaced = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGKILL}) {
    for (int ms : {0, 5, 20, 60}) {
      WriteFile(dir / "NEW.DAT", "the old archive");
      RunOptions options;
      options.signal = sig;
      options.signalAfterMs = ms;
      RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "LAST"}, options);
      SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(ms) + " ms");
      Files left = Snapshot(dir.path());
      // A missing NEW.DAT reads as an empty string, which matches neither outcome.
      std::string now = left["NEW.DAT"];
      EXPECT_TRUE(now == "the old archive" || now == whole) << now.size() << " bytes";
      // A signal may come after the rename, but a run it did not end, or
      // one that printed its close line, has replaced the archive.
      if (r.signal == 0 || r.out.find("Close.") != std::string::npos) {
        EXPECT_TRUE(now == whole) << r.out;
      }
      (now == whole ? replaced : old)++;
      std::vector<std::string> names;
      // SIGKILL cannot be caught, so only after it may a file whose name starts with .zuput- be
      // left; rfind at position 0 is the prefix test.
      for (const auto& [name, data] : left)
        if (sig != SIGKILL || name.rfind(".zuput-", 0) != 0) names.push_back(name);
      // The map is sorted, so these three names in this order mean nothing else is left.
      EXPECT_EQ(names, (std::vector<std::string>{"LAST", "NEW.DAT", "ZU.DAT"}));
      EXPECT_TRUE(left["ZU.DAT"] == dat);
      EXPECT_EQ(left["LAST"], "the new last entry");
    }
  }
  // At least one signal must end a run before the archive is replaced, or the old-archive outcome
  // is never exercised.
  EXPECT_GT(old, 0) << "no signal came in time";
}

TEST(Zuput, TwoRunsAtOnceLeaveOneWholeArchive) {
  ScratchDir dir;
  // The 8 MiB entry makes the two runs overlap.
  std::vector<TestEntry> entries = {{"BIG", std::string(8 << 20, 'b')}, {"A", "a"}, {"B", "b"}};
  std::string dat = MakeDat(entries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "new a");
  WriteFile(dir / "B", "new b");
  for (int round = 0; round < 5; ++round) {
    RunResult ra, rb;
    // rb is written in the thread and read only after join.
    std::thread other([&] { rb = Zuput(dir, {"ZU.DAT", "NEW.DAT", "B"}); });
    ra = Zuput(dir, {"ZU.DAT", "NEW.DAT", "A"});
    other.join();
    EXPECT_EQ(ra.status, 0);
    EXPECT_EQ(rb.status, 0);
    Files left = Snapshot(dir.path());
    std::string now = left["NEW.DAT"];
    // Either run may finish last, but NEW.DAT must be one of the two whole archives.
    EXPECT_TRUE(now == MakeDat(Replaced(entries, "A", "new a")) ||
                now == MakeDat(Replaced(entries, "B", "new b")));
    // Four files: the three inputs and NEW.DAT, with nothing left from either run.
    EXPECT_EQ(left.size(), 4u);
  }
}

// The console failure only sets the status: the new archive is still written whole, which the
// snapshot checks.
TEST(Zuput, StandardOutputThatCannotBeWritten) {
  for (const NamedOptions& c : UnwritableStandardOutputs()) {
    ScratchDir dir;
    std::string dat = MakeDat(kEntries);
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / "LAST", "x");
    RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "LAST"}, c.options);
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                           {"LAST", "x"},
                                           {"NEW.DAT", MakeDat(Replaced(kEntries, "LAST", "x"))}}))
        << c.what;
  }
}

// With descriptors 0 and 1 closed at the start, the new archive would take
// descriptor 1, and a full console buffer would land inside it.
TEST(Zuput, NoConsoleLineLandsInTheNewArchive) {
  SKIP_UNDER_WINE("wine itself takes descriptors 0 and 1 when both are closed");
  ScratchDir dir;
  // Two thousand records named X each get an 8-byte done line, 16000 bytes in all; "old" and "new"
  // have the same length, so no offset moves.
  std::vector<TestEntry> entries(2000, TestEntry{"X", "old"});
  std::string dat = MakeDat(entries);
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "X", "new");
  RunOptions closed;
  closed.closeStdin = true;
  closed.closeStdout = true;
  RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "X"}, closed);
  // Status 255 with stdout closed, yet NEW.DAT must be exactly the expected archive with no
  // console bytes in it.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"ZU.DAT", dat}, {"X", "new"}, {"NEW.DAT", MakeDat(Replaced(entries, "X", "new"))}}));
}

TEST(Zuput, PathsAreShownWithoutControlBytes) {
  SKIP_UNDER_WINE("Windows refuses such names; the Windows test shows one escaped");
  ScratchDir dir;
  std::vector<TestEntry> entries = {{"E\x1b[1m", "e"}};
  WriteFile(dir / "Z\nU.DAT", MakeDat(entries));
  WriteFile(dir / "E\x1b[1m", "new");
  RunResult r = Zuput(dir, {"Z\nU.DAT", "NEW.DAT", "E\x1b[1m"});
  // A newline shows as \n and ESC as octal \033, in the archive path and the entry name alike,
  // while the archive keeps the raw bytes.
  EXPECT_EQ(r.out, "File Z\\nU.DAT Open.\nHead:1\nE\\033[1m done.\nFile Z\\nU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat(Replaced(entries, "E\x1b[1m", "new")));
}

// Entries and change files around the copy buffer's size (256 KiB) and the
// size from which the kernel is asked to copy (64 KiB).
TEST(Zuput, SizesAroundTheCopySizesMoveWhole) {
  std::vector<TestEntry> entries;
  unsigned seed = 11;
  // A linear congruential step on an unsigned seed, wrapping modulo 2^32, with the bits from 16 up
  // as each byte; the seed is shared, so each call gives new bytes and each run the same ones.
  auto bytes = [&](size_t size) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return data;
  };
  // E0 to E4 sit one byte either side of 64 KiB and 256 KiB; E5 of 3 bytes ends the archive.
  for (size_t size : {65535, 65536, 262143, 262144, 262145, 3})
    entries.push_back({"E" + std::to_string(entries.size()), bytes(size)});
  TestLayout layout;
  // A gap of 65537 bytes, one past 64 KiB, which must come through as it is.
  layout.gap = bytes(65537);
  // E2 (262143 bytes) is replaced by each size, so E3 to E5 move by a different amount each round;
  // for size 0 they move back 262143 bytes.
  for (size_t size : {0, 1, 65535, 65536, 262144, 262145}) {
    ScratchDir dir;
    std::string change = bytes(size);
    WriteFile(dir / "ZU.DAT", MakeDat(entries, layout));
    WriteFile(dir / "E2", change);
    RunResult r = Zuput(dir, {"ZU.DAT", "NEW.DAT", "E2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat(Replaced(entries, "E2", change), layout)) << size;
  }
}

TEST(Zuput, PathsOfAnyLength) {
  ScratchDir dir;
  // Grows to 24 copies of a 26-character folder name, 624 characters before the file name.
  std::string deep;
  while (deep.size() < 600) deep += "a-rather-long-folder-name/";
  fs::create_directories(dir / deep);
  WriteFile(dir / deep + "ZU.DAT", MakeDat(kEntries));
  WriteFile(dir / "LAST", "x");
  RunResult r = Zuput(dir, {deep + "ZU.DAT", deep + "NEW.DAT", "LAST"});
  // The long path is printed whole in both lines.
  EXPECT_EQ(r.out, "File " + deep + "ZU.DAT Open.\nHead:3\nLAST done.\nFile " + deep + "ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / deep + "NEW.DAT"), MakeDat(Replaced(kEntries, "LAST", "x")));
}

// The whole cycle: unpack, edit one file, put it back, unpack the result
// elsewhere; only the edited file differs.
TEST(Zuput, RoundTripChangesOnlyTheEditedFile) {
  ScratchDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  std::string dat = MakeDat(kEntries);
  WriteFile(dir / "one/ZU.DAT", dat);
  // zuget unpacks the archive into the folder it sits in.
  RunResult r = RunTool(dir / "one", ZUGET_PATH, {"ZU.DAT"});
  ASSERT_EQ(r.status, 0) << r.out;
  WriteFile(dir / "one/MID.BIN", "edited by hand");
  // The new archive goes into another folder through a relative path.
  r = RunTool(dir / "one", ZUPUT_PATH, {"ZU.DAT", "../two/ZU2.DAT", "MID.BIN"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = RunTool(dir / "two", ZUGET_PATH, {"ZU2.DAT"});
  ASSERT_EQ(r.status, 0) << r.out;

  Files one = Snapshot(dir / "one"), two = Snapshot(dir / "two");
  EXPECT_EQ(one["ZU.DAT"], dat);
  one.erase("ZU.DAT");
  two.erase("ZU2.DAT");
  // With the archives dropped, the two folders hold the same files and bytes, the edited MID.BIN
  // included.
  EXPECT_EQ(one, two);
  EXPECT_EQ(two["MID.BIN"], "edited by hand");
  EXPECT_EQ(two["FIRST.TXT"], "the first entry");
}

}  // namespace
