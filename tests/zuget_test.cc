// zuget run for real in a fresh folder: console bytes, status, files left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "archive/dat_format.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Runs zuget with the scratch folder itself as its working folder, so entries unpack beside the
// archive.
RunResult Zuget(const ScratchDir& dir, const std::vector<std::string>& args,
                const RunOptions& options = {}) {
  return RunTool(dir.path(), ZUGET_PATH, args, options);
}

TEST(Zuget, UnpacksEveryEntryInTableOrder) {
  ScratchDir dir;
  TestLayout layout;
  // Neither the gap nor the tail may reach an unpacked file: the snapshot must hold exactly the
  // archive and the two entries.
  layout.gap = "a gap the tool must step over";
  layout.tail = "bytes past the end";
  std::string dat = MakeDat({{"A.TXT", "first entry"}, {"B.BIN", std::string("\0\1\2\xff", 4)}}, layout);
  WriteFile(dir / "ZU.DAT", dat);

  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nA.TXT done.\nB.BIN done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"ZU.DAT", dat}, {"A.TXT", "first entry"}, {"B.BIN", std::string("\0\1\2\xff", 4)}}));
}

TEST(Zuget, WrongArgumentCountPrintsOnlyTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"ZU.DAT", "ZU2.DAT"}}) {
    ScratchDir dir;
    WriteFile(dir / "ZU.DAT", MakeDat({{"A", "a"}}));
    RunResult r = Zuget(dir, args);
    EXPECT_EQ(r.out, "zuget ZU.DAT\norzuget ZU2.DAT");
    EXPECT_EQ(r.status, 255);
    // Only the archive is left: a call with the wrong arguments writes nothing.
    EXPECT_EQ(Snapshot(dir.path()).size(), 1u);
  }
}

TEST(Zuget, MissingOrDamagedArchiveWritesNothing) {
  ScratchDir dir;
  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out, "File Not Found.\n");
  EXPECT_EQ(r.status, 255);
  // Not even an empty ZU.DAT is created when the archive is missing.
  EXPECT_TRUE(Snapshot(dir.path()).empty());

  std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  // Setting record 2's offset to 1000 makes the table bad; the check comes before A is written,
  // since the snapshot afterwards holds only the archive.
  SetOffset(&dat, 2, 1000);
  WriteFile(dir / "ZU.DAT", dat);
  r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nBad offset in record 2.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}}));
}

TEST(Zuget, EmptyArchivePrintsOnlyOpenHeadAndClose) {
  ScratchDir dir;
  WriteFile(dir / "ZU2.DAT", MakeDat({}));
  RunResult r = Zuget(dir, {"ZU2.DAT"});
  EXPECT_EQ(r.out, "File ZU2.DAT Open.\nHead:0\nFile ZU2.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  // Only ZU2.DAT is in the folder: an empty archive creates no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(Zuget, EmptyEntriesDuplicatesAndExistingFiles) {
  ScratchDir dir;
  // EMPTY must still be created, with no bytes; TWICE is written twice and the later data wins;
  // OLD.TXT replaces a longer file whole, with no old bytes left after new.
  std::string dat = MakeDat({{"EMPTY", ""}, {"TWICE", "older"}, {"OLD.TXT", "new"}, {"TWICE", "later"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "OLD.TXT", "a longer file that was here before");
  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:4\nEMPTY done.\nTWICE done.\nOLD.TXT done.\nTWICE done.\n"
            "File ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"ZU.DAT", dat}, {"EMPTY", ""}, {"TWICE", "later"}, {"OLD.TXT", "new"}}));
}

// A missing folder refuses that entry alone and the status stays 0; zuget makes no folder, since
// nodir is absent afterwards.
TEST(Zuget, NamesWithFoldersAreWrittenOnlyWhereTheFolderExists) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "sub2");
  // Entries alternate between folders: each goes to its own.
  std::string dat = MakeDat({{"nodir/X", "x"}, {"sub/Y", "y"}, {"sub2/W", "w"}, {"sub/V", "v"},
                             {"Z", "z"}, {"sub2/U", "u"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:6\nFile cannot open. : nodir/X\nsub/Y done.\nsub2/W done.\n"
            "sub/V done.\nZ done.\nsub2/U done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"ZU.DAT", dat}, {"sub", "<dir>"}, {"sub/Y", "y"}, {"sub/V", "v"}, {"sub2", "<dir>"},
                   {"sub2/W", "w"}, {"sub2/U", "u"}, {"Z", "z"}}));
}

TEST(Zuget, UnsafeNamesAreNeverWritten) {
  ScratchDir dir;
  fs::create_directories(dir / "work/sub");
  // From work, ../UP and sub/../../UP would both land in dir; .., sub/.. and an absolute path are
  // refused as well, while ..dots.. and ... are names of their own rather than a step up.
  std::string dat = MakeDat({{"../UP", "1"},
                             {"sub/../../UP", "2"},
                             {"..", "3"},
                             {"/dev/null/zu", "4"},
                             {"sub/..", "5"},
                             {"..dots..", "6"},
                             {"sub/.../x", "7"}});
  // The archive sits in work, a folder below dir, so the snapshot of dir would show any file
  // written outside work.
  WriteFile(dir / "work/ZU.DAT", dat);
  RunResult r = RunTool(dir / "work", ZUGET_PATH, {"ZU.DAT"});
  // Windows drops a part's last dot, so there those two are unsafe too.
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:7\n"
            "Unsafe name. : ../UP\nUnsafe name. : sub/../../UP\nUnsafe name. : ..\n"
            "Unsafe name. : /dev/null/zu\nUnsafe name. : sub/..\n" +
                std::string(kWindowsTools ? "Unsafe name. : ..dots..\nUnsafe name. : sub/.../x\n"
                                          : "..dots.. done.\nFile cannot open. : sub/.../x\n") +
                "File ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  // On POSIX ..dots.. is an ordinary file, and sub/.../x is not written because sub has no ...
  // folder.
  Files left = {{"work", "<dir>"}, {"work/sub", "<dir>"}, {"work/ZU.DAT", dat}};
  if (!kWindowsTools) left["work/..dots.."] = "6";
  EXPECT_EQ(Snapshot(dir.path()), left);
}

TEST(Zuget, NeverWritesOverTheArchiveItReads) {
  ScratchDir dir;
  // Each of the first three names reaches the archive's own file: by its name, by a hard link and
  // by a symbolic link.
  std::string dat = MakeDat({{"ZU.DAT", "would truncate the archive"},
                             {"HARD.DAT", "through a hard link"},
                             {"SOFT.DAT", "through a symbolic link"},
                             {"OK", "ok"}});
  WriteFile(dir / "ZU.DAT", dat);
  fs::create_hard_link(dir / "ZU.DAT", dir / "HARD.DAT");
  fs::create_symlink("ZU.DAT", dir / "SOFT.DAT");
  // The archive is named as ./ZU.DAT while the entry is ZU.DAT, so comparing spellings would miss
  // even the first case; the files themselves have to be compared.
  RunResult r = Zuget(dir, {"./ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ./ZU.DAT Open.\nHead:4\nSame file. : ZU.DAT\nSame file. : HARD.DAT\n"
            "Same file. : SOFT.DAT\nOK done.\nFile ./ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"ZU.DAT", dat}, {"HARD.DAT", dat}, {"SOFT.DAT", "-> ZU.DAT"}, {"OK", "ok"}}));
}

TEST(Zuget, FullDiskRemovesThePartialFileAndFailsTheRun) {
  ScratchDir dir;
  // One entry small enough for the copy buffer alone, one large enough to be
  // offered to the kernel first.
  std::string dat = MakeDat({{"FULL", std::string(5000, 'f')},
                             {"EMPTY.FUL", ""},
                             {"LARGE.FUL", std::string(300000, 'l')},
                             {"AFTER", "still written"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunOptions limited;
  // Files may grow to 4096 bytes at most, so FULL and LARGE.FUL fail part way while EMPTY.FUL and
  // AFTER fit.
  limited.fileSizeLimit = 4096;
  RunResult r = Zuget(dir, {"ZU.DAT"}, limited);
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:4\nFile cannot write. : FULL\nEMPTY.FUL done.\n"
            "File cannot write. : LARGE.FUL\nAFTER done.\nFile ZU.DAT Close.\n");
  // A write failure gives 255, yet AFTER is still unpacked, and neither partial file is left
  // behind.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"EMPTY.FUL", ""}, {"AFTER", "still written"}}));
}

// Whatever stands under an entry's name is replaced by a new file: nothing
// is written through it, and only a directory stays.
TEST(Zuget, ReplacesWhateverStandsUnderTheName) {
  SKIP_UNDER_WINE("POSIX links, FIFOs and modes; wine shows a Linux link as what it leads to");
  ScratchDir outside, dir;
  // TARGET and NOT.THERE lie outside dir; the outside snapshot shows nothing was written through
  // LINK or created through DANGLING.
  WriteFile(outside / "TARGET", "outside, never touched");
  WriteFile(dir / "HARD.OLD", "a hard link's other name keeps its bytes");
  std::string dat = MakeDat({{"LINK", "1"},
                             {"DANGLING", "2"},
                             {"FIFO", "3"},
                             {"HARD", "4"},
                             {"SETUID", "5"},
                             {"FOLDER", "6"},
                             {"DEVICE", "7"}});
  WriteFile(dir / "ZU.DAT", dat);
  fs::create_symlink(outside / "TARGET", dir / "LINK");
  fs::create_symlink(outside / "NOT.THERE", dir / "DANGLING");
  // A FIFO opened for writing waits for a reader, so the entry has to replace it rather than write
  // into it.
  ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0644), 0);
  // HARD shares HARD.OLD's file; HARD.OLD keeping its bytes shows HARD got a new file instead of
  // being truncated in place.
  fs::create_hard_link(dir / "HARD.OLD", dir / "HARD");
  WriteFile(dir / "SETUID", "old");
  // setuid plus all bits for the owner and execute for others: the new SETUID keeps the last two
  // and drops setuid.
  fs::permissions(dir / "SETUID", fs::perms::set_uid | fs::perms::owner_all | fs::perms::others_exec);
  fs::create_directory(dir / "FOLDER");
  // A link to a device of the test's own, where root can make one.
  if (geteuid() != 0 || mknod((outside / "NULL.DEV").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    WriteFile(outside / "NULL.DEV", "");
  fs::create_symlink(outside / "NULL.DEV", dir / "DEVICE");

  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:7\nLINK done.\nDANGLING done.\nFIFO done.\nHARD done.\n"
            "SETUID done.\nFile cannot open. : FOLDER\nDEVICE done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                         {"LINK", "1"},
                                         {"DANGLING", "2"},
                                         {"FIFO", "3"},
                                         {"HARD", "4"},
                                         {"HARD.OLD", "a hard link's other name keeps its bytes"},
                                         {"SETUID", "5"},
                                         {"FOLDER", "<dir>"},
                                         {"DEVICE", "7"}}));
  EXPECT_EQ(Snapshot(outside.path()), (Files{{"TARGET", "outside, never touched"}, {"NULL.DEV", ""}}));
  // The replaced file's bits, but never setuid.
  EXPECT_EQ(fs::status(dir / "SETUID").permissions(), fs::perms::owner_all | fs::perms::others_exec);
}

TEST(Zuget, NeverWritesThroughALinkedFolder) {
  SKIP_UNDER_WINE("POSIX links, FIFOs and modes; wine shows a Linux link as what it leads to");
  ScratchDir outside, dir;
  fs::create_directory(dir / "real");
  // out leads outside dir and near leads to real inside it; even near is refused, so the link
  // itself decides, not where it leads.
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_directory_symlink("real", dir / "near");
  // ./out/EVIL checks that a leading ./ does not get past the link check.
  std::string dat = MakeDat({{"out/EVIL", "1"}, {"near/X", "2"}, {"./out/EVIL", "3"}, {"real/Y", "4"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:4\nUnsafe name. : out/EVIL\nUnsafe name. : near/X\n"
            "Unsafe name. : ./out/EVIL\nreal/Y done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Only Y is in real: near/X did not reach it through the link.
  EXPECT_EQ(Snapshot(dir / "real"), (Files{{"Y", "4"}}));
}

// A file the system cannot create now fails the run; a name that cannot
// hold a file does not.
TEST(Zuget, SystemThatCannotCreateFailsTheRun) {
  SKIP_UNDER_WINE("a descriptor limit leaves wine itself unable to start");
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunOptions limited;
  limited.openFiles = 4;  // standard streams and the archive
  RunResult r = Zuget(dir, {"ZU.DAT"}, limited);
  // Both entries fail to open and the status is 255, unlike nodir/X in a missing folder, which
  // left the status 0.
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:2\nFile cannot open. : A\nFile cannot open. : B\n"
            "File ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}}));
}

TEST(Zuget, NamesAreShownWithoutControlBytes) {
  SKIP_UNDER_WINE("Windows refuses such names; the Windows test shows one escaped");
  ScratchDir dir;
  const std::string lf = "A\nB", esc = "\x1b[2JX", mixed = "T\tR\rZ\x7f\x01";
  // UTF-8 CSI after a byte that is not UTF-8; U+009F; a right-to-left override.
  const std::string csi = "\xff\xc2\x9b" "2J", apc = "\xc2\x9fX", rlo = "\xe2\x80\xaeTXT.EXE";
  std::string dat = MakeDat({{lf, "1"}, {esc, "2"}, {mixed, "3"}, {"\xe9t\xe9\\x", "4"}, {csi, "5"},
                             {apc, "6"}, {rlo, "7"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:7\nA\\nB done.\n\\033[2JX done.\n"
            "T\\tR\\rZ\\177\\001 done.\n\xe9t\xe9\\x done.\n\xff\\302\\233" "2J done.\n"
            "\\302\\237X done.\n\\342\\200\\256TXT.EXE done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  // The files on disk keep their raw names; only the console lines are escaped.
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {lf, "1"}, {esc, "2"}, {mixed, "3"},
                                         {"\xe9t\xe9\\x", "4"}, {csi, "5"}, {apc, "6"}, {rlo, "7"}}));
}

// Standard output that cannot be written fails the run, which still does
// all its work; no console line ever lands in a file.
TEST(Zuget, StandardOutputThatCannotBeWritten) {
  for (const NamedOptions& c : UnwritableStandardOutputs()) {
    ScratchDir dir;
    std::string dat = MakeDat({{"A", "first"}, {"B", "second"}});
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = Zuget(dir, {"ZU.DAT"}, c.options);
    EXPECT_EQ(r.status, 255) << c.what;
    // A and B are still written in full, and no file holds a console line.
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A", "first"}, {"B", "second"}})) << c.what;
  }
}

// A junk file with no terminator costs fixed buffers only, whatever Head
// claims, and two such files that differ only in Head behave alike.
TEST(Zuget, TableWithNoEndCostsOnlyFixedBuffers) {
  SKIP_UNDER_WINE("an address-space limit leaves wine itself unable to start");
  ScratchDir dir;
  {
    // 1024 chunks of 1 MiB make a 1 GiB file of J bytes.
    std::string chunk(1 << 20, 'J');
    std::FILE* f = std::fopen((dir / "JUNK.DAT").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  RunOptions limited;
  limited.addressLimit = 256L << 20;
  // The first four bytes are overwritten with Head 0, then with 0xFFFFFFFF; every other byte stays
  // J.
  for (uint32_t head : {0u, 0xFFFFFFFFu}) {
    std::FILE* f = std::fopen((dir / "JUNK.DAT").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    unsigned char bytes[4];
    EncodeFixed32(bytes, head);
    ASSERT_EQ(std::fwrite(bytes, 1, 4, f), 4u);
    ASSERT_EQ(std::fclose(f), 0);
    char line[32];
    // The expected Head line uses %X, so 0xFFFFFFFF is expected as FFFFFFFF.
    std::snprintf(line, sizeof line, "Head:%X\n", head);
    // Each Head runs once without limits and once within 256 MiB of address space, a quarter of
    // the file.
    for (const RunOptions& options : {RunOptions{}, limited}) {
      RunResult r = Zuget(dir, {"JUNK.DAT"}, options);
      EXPECT_EQ(r.out, "File JUNK.DAT Open.\n" + std::string(line) + "Table has no end.\n");
      EXPECT_EQ(r.status, 255);
#ifndef ZU_SANITIZED
      // Peak memory must stay under 16 MiB, far below the 1 GiB file; sanitized builds skip this
      // check.
      EXPECT_LT(r.peakKib, 16 * 1024) << "Head " << head;
#endif
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// Entries around the copy buffer's size (256 KiB) and the size from which
// the kernel is asked to copy (64 KiB), after a gap and between small ones.
TEST(Zuget, EntriesAroundTheCopySizesComeOutWhole) {
  ScratchDir dir;
  std::vector<TestEntry> entries;
  unsigned seed = 7;
  // Each copy size and its neighbors: 65535 to 65537 around 64 KiB, 262143 to 262145 around 256
  // KiB, then 786437 bytes over three buffers, then an empty and a tiny entry after the large
  // ones.
  for (size_t size : {1, 65535, 65536, 65537, 262143, 262144, 262145, 3 * 262144 + 5, 0, 2}) {
    std::string data(size, '\0');
    // A fixed linear congruential sequence from seed 7 fills each entry with varied bytes, so a
    // misplaced or doubled block shows in the comparison.
    for (char& c : data) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    entries.push_back({"E" + std::to_string(entries.size()), data});
  }
  TestLayout layout;
  // The 70000-byte gap is itself more than 64 KiB, so stepping over it is also tested at size.
  layout.gap = std::string(70000, 'g');
  std::string dat = MakeDat(entries, layout);
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.status, 0) << r.out;
  Files expected = {{"ZU.DAT", dat}};
  for (const TestEntry& e : entries) expected[e.name] = e.data;
  EXPECT_EQ(Snapshot(dir.path()), expected);
}

// The table is the one thing held whole: one that does not fit ends the run
// before anything is written, here and in zuput.
TEST(Zuget, TableLargerThanMemoryIsOutOfMemory) {
  SKIP_UNDER_WINE("an address-space limit leaves wine itself unable to start");
  ScratchDir dir;
  const int64_t records = 4 << 20;  // about 80 MiB as a table in memory
  std::string dat(TableEnd(records), '\0');
  unsigned char bytes[4];
  for (int64_t i = 0; i < records; ++i) {
    // Every record's offset is the end of the table, so every entry is empty and the table alone
    // takes the memory.
    EncodeFixed32(bytes, static_cast<uint32_t>(TableEnd(records)));
    dat.replace(RecordPosition(i), 4, reinterpret_cast<const char*>(bytes), 4);
    // Every record but the last gets the name A, placed just after its offset.
    if (i + 1 < records) dat[RecordPosition(i) + kOffsetSize] = 'A';
  }
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "a");
  RunOptions limited;
  // 64 MiB of address space is less than the table's 80 MiB or so.
  limited.addressLimit = 64L << 20;
  RunResult r = Zuget(dir, {"ZU.DAT"}, limited);
  // Head reads 0 here, yet the table still fails to fit, so its size does not come from Head.
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:0\nOut of memory.\n");
  EXPECT_EQ(r.status, 255);
  // zuput reads the same table, hits the same limit and leaves no NEW.DAT.
  r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "A"}, limited);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:0\nOut of memory.\n");
  EXPECT_EQ(r.status, 255);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only A and the archive remain: neither tool wrote anything.
  EXPECT_EQ(left, (std::vector<std::string>{"A", "ZU.DAT"}));
}

// Offsets reach only 2^31 - 1, but the file may go on far beyond: such an
// archive unpacks, and is put back, like any other (sparse files, no disk).
TEST(Zuget, ArchivesOfManyGigabytes) {
  // 3 GiB passes 2^31 - 1; 4 GiB + 60 taken mod 2^32 would be 60; 6 GiB passes both.
  for (int64_t size : {int64_t{3} << 30, (int64_t{4} << 30) + 60, int64_t{6} << 30}) {
    ScratchDir dir;
    std::string dat = MakeDat({{"A.TXT", "first"}, {"B.TXT", "second"}});
    WriteFile(dir / "ZU.DAT", dat);
    // The file grows with a hole past the two entries, so no disk space is used.
    fs::resize_file(dir / "ZU.DAT", size);
    RunResult r = Zuget(dir, {"ZU.DAT"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nA.TXT done.\nB.TXT done.\nFile ZU.DAT Close.\n") << size;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "A.TXT"), "first");
    EXPECT_EQ(ReadFile(dir / "B.TXT"), "second");

    WriteFile(dir / "B.TXT", "third");
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "B.TXT"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nB.TXT done.\nFile ZU.DAT Close.\n") << size;
    EXPECT_EQ(r.status, 0);
    // NEW.DAT equals a fresh two-entry archive, so the gigabytes past the last entry are not
    // carried over.
    EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{"A.TXT", "first"}, {"B.TXT", "third"}}));
  }
}

TEST(Zuget, ArchivePathOfAnyLength) {
  ScratchDir dir;
  std::string rel;
  while (rel.size() < 600) rel += "a-rather-long-folder-name/";
  fs::create_directories(dir / rel);
  rel += "ZU.DAT";
  WriteFile(dir / rel, MakeDat({{"A", "a"}}));
  // The long relative path is passed as it is and echoed whole in the Open and Close lines; A
  // lands in the working folder, not beside the archive.
  RunResult r = Zuget(dir, {rel});
  EXPECT_EQ(r.out, "File " + rel + " Open.\nHead:1\nA done.\nFile " + rel + " Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "A"), "a");
}

TEST(Zuget, EntryLargerThanMemoryIsUnpackedWhole) {
  ScratchDir dir;
  // The huge entry is mostly a hole in a sparse file, with marks at its ends.
  std::string dat = MakeDat({{"SMALL", "s"}, {"HUGE", ""}, {"LATER", "later"}});
  // 512 MiB, four times the 128 MiB address limit set below.
  const int64_t huge = int64_t{512} << 20;
  // LATER's 5 bytes end the file, so start is where LATER's data begins, and where the empty
  // HUGE's begins too.
  const int64_t start = dat.size() - 5;
  // Record 2 now starts LATER after huge bytes of HUGE, and record 3 closes LATER 5 bytes on; both
  // stay under 2^31, so the casts keep their values.
  SetOffset(&dat, 2, static_cast<int32_t>(start + huge));
  SetOffset(&dat, 3, static_cast<int32_t>(start + huge + 5));
  dat.insert(start, "HEAD");
  // Only the table, SMALL and HEAD are written here; the rest comes from the sparse write below.
  WriteFile(dir / "ZU.DAT", dat.substr(0, start + 4));
  {
    std::FILE* f = std::fopen((dir / "ZU.DAT").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(start + huge - 4), SEEK_SET), 0);
    // TAIL ends HUGE at start + huge and later follows it; everything between is a hole that reads
    // as zeros.
    ASSERT_EQ(std::fwrite("TAILlater", 1, 9, f), 9u);
    ASSERT_EQ(std::fclose(f), 0);
  }

  RunOptions limited;
  // wine itself cannot start in so little address space.
  if (!kWindowsTools) limited.addressLimit = 128L << 20;
  RunResult r = Zuget(dir, {"ZU.DAT"}, limited);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nSMALL done.\nHUGE done.\nLATER done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "SMALL"), "s");
  EXPECT_EQ(ReadFile(dir / "LATER"), "later");
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(dir / "HUGE")), huge);
  std::FILE* f = std::fopen((dir / "HUGE").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string expected(1 << 20, '\0'), got(1 << 20, '\0');
  bool same = true;
  // 512 chunks of 1 MiB, since huge is a whole number of MiB: the first must start with HEAD, the
  // last end with TAIL, and every other byte be zero.
  for (int64_t at = 0; at < huge; at += got.size()) {
    std::fill(expected.begin(), expected.end(), '\0');
    if (at == 0) expected.replace(0, 4, "HEAD");
    if (at + static_cast<int64_t>(got.size()) == huge) expected.replace(got.size() - 4, 4, "TAIL");
    // Once a chunk differs, same stays false and no more reads are made.
    same = same && std::fread(got.data(), 1, got.size(), f) == got.size() && got == expected;
  }
  std::fclose(f);
  EXPECT_TRUE(same);
}

}  // namespace
