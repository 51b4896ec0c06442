// zudiff run for real in the folder zuget unpacked an archive to: the lines
// and the status diff and cmp would give, and nothing written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/dat_format.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Scratch folder with a work folder w inside it, where the tools run, so the default argument
// ../ZU.DAT and any table name starting with ../ both land in top. top must stay declared before
// w, because members are built in declaration order and w is made from top's path.
struct Work {
  ScratchDir top;
  std::string w = top / "w";
  Work() { fs::create_directory(w); }
};

RunResult Zudiff(const Work& work, const std::vector<std::string>& args = {"../ZU.DAT"},
                 const RunOptions& options = {}) {
  return RunTool(work.w, ZUDIFF_PATH, args, options);
}

const std::string kOpen = "File ../ZU.DAT Open.\n";
const std::string kClose = "File ../ZU.DAT Close.\n";

// Status follows diff and cmp: 0 when no entry differs, 1 when one does. GONE.TXT has no file,
// ../OUT is refused and ZU.DAT is the archive itself, yet none of these raises the status or
// counts as changed; only the missing file is counted, as without a file.
TEST(Zudiff, StatusAsDiffGivesIt) {
  const std::vector<TestEntry> entries = {
      {"SAME.TXT", "same"}, {"GONE.TXT", "gone"}, {"../OUT", "out"}, {"ZU.DAT", "self"}};
  struct Case {
    const char* what;
    std::string same;  // what SAME.TXT holds
    std::string lines;
    int status;
  };
  const std::string refused = "Unsafe name. : ../OUT\nSame file. : ZU.DAT\n";
  const Case cases[] = {
      {"none differs", "same", "No file. : GONE.TXT\n" + refused + "0 of 4 entries changed, 1 without a file.\n", 0},
      {"other bytes", "SAME", "Differs. : SAME.TXT\nNo file. : GONE.TXT\n" + refused +
                                  "1 of 4 entries changed, 1 without a file.\n", 1},
      {"other length", "", "Differs. : SAME.TXT\nNo file. : GONE.TXT\n" + refused +
                               "1 of 4 entries changed, 1 without a file.\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Work work;
    WriteFile(work.top / "ZU.DAT", MakeDat(entries));
    // A hard link makes w/ZU.DAT the archive's own file, so the entry of that name must be
    // reported as the same file rather than compared.
    fs::create_hard_link(work.top / "ZU.DAT", work.w + "/ZU.DAT");
    // top/OUT is what ../OUT would name from w; its bytes differ from the entry's, so a Differs
    // line for it would show the name was followed instead of refused.
    WriteFile(work.top / "OUT", "out, but never looked at");
    WriteFile(work.w + "/SAME.TXT", c.same);
    // The snapshot covers top and w together, so any file zudiff created, changed or removed, the
    // archive included, fails the last check.
    Files before = Snapshot(work.top.path());
    RunResult r = Zudiff(work);
    EXPECT_EQ(r.out, kOpen + "Head:4\n" + c.lines + kClose);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Snapshot(work.top.path()), before);
  }
}

// What zusync cannot read fails the run; zudiff says so for each entry and
// goes on to the count.
TEST(Zudiff, WhatCannotBeReadFailsTheRunAfterEveryEntry) {
  Work work;
  WriteFile(work.top / "ZU.DAT", MakeDat({{"DIR", "d"}, {"EDITED", "e"}, {"FIFO", "f"}}));
  // A folder under an entry's name cannot be read as a file and gives File cannot read, not
  // Differs.
  fs::create_directory(work.w + "/DIR");
  WriteFile(work.w + "/EDITED", "edited");
  std::string fifo;
  if (!kWindowsTools) {
    ASSERT_EQ(mkfifo((work.w + "/FIFO").c_str(), 0644), 0);
    fifo = "File cannot read. : FIFO\n";
  } else {
    fifo = "No file. : FIFO\n";
  }
  RunResult r = Zudiff(work);
  // Only EDITED counts as changed; unreadable entries count neither as changed nor as without a
  // file, so on POSIX the second count is 0.
  EXPECT_EQ(r.out, kOpen + "Head:3\nFile cannot read. : DIR\nDiffers. : EDITED\n" + fifo + "1 of 3 entries changed, " +
                       (kWindowsTools ? "1" : "0") + " without a file.\n" + kClose);
  // 255 rather than 1: a read failure outweighs the difference found in EDITED.
  EXPECT_EQ(r.status, 255);
}

TEST(Zudiff, AFileThatChangesSizeWhileItIsRead) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  Work work;
  // BIG has the entry's length, so the length check passes and the file has to be read, which is
  // where the fault fires.
  const std::string big(300000, 'b');
  WriteFile(work.top / "ZU.DAT", MakeDat({{"BIG", big}, {"A", "a"}}));
  WriteFile(work.w + "/BIG", big);
  WriteFile(work.w + "/A", "a");
  Fault read;
  read.syscall = SYS_read;
  read.file = "/BIG";
  const std::string path = work.w + "/BIG";
  // Just before the read system call on BIG goes ahead, the file is rewritten five bytes longer,
  // so it no longer has the entry's length.
  read.before = [&](int) { WriteFile(path, big + "grown"); };
  RunOptions options;
  options.faults = {read};
  RunResult r = Zudiff(work, {"../ZU.DAT"}, options);
  EXPECT_GE(r.faultHits[0], 1);
  // BIG is reported as changed during the run, not as differing, so it stays out of the count; A
  // matches, giving 0 of 2, and the status is still 255.
  EXPECT_EQ(r.out, kOpen + "Head:2\nFile changed. : BIG\n0 of 2 entries changed, 0 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 255);
}

// A file of another length is known to differ without being read.
TEST(Zudiff, AFileOfAnotherLengthIsNotRead) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  Work work;
  WriteFile(work.top / "ZU.DAT", MakeDat({{"LONG", std::string(100000, 'l')}}));
  WriteFile(work.w + "/LONG", std::string(100001, 'l'));
  RunOptions options;
  // Faults on each of these four calls for LONG's path, at every call, so any of them touching the
  // file would be counted.
  for (long call : {SYS_read, SYS_pread64, SYS_copy_file_range, SYS_mmap}) {
    Fault f;
    f.syscall = call;
    f.file = "/LONG";
    f.every = true;
    options.faults.push_back(f);
  }
  RunResult r = Zudiff(work, {"../ZU.DAT"}, options);
  // Every count must be zero: the length alone decided the result.
  EXPECT_EQ(r.faultHits, std::vector<int>(options.faults.size(), 0));
  EXPECT_EQ(r.out, kOpen + "Head:1\nDiffers. : LONG\n1 of 1 entry changed, 0 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 1);
}

TEST(Zudiff, ArchiveThatCannotBeReadStopsTheRun) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  Work work;
  const std::string a(300000, 'a'), b(300000, 'b');
  WriteFile(work.top / "ZU.DAT", MakeDat({{"A", a}, {"B", b}}));
  WriteFile(work.w + "/A", a);
  WriteFile(work.w + "/B", b);
  // Cut short once A's data is read, at the first read of A's file.
  Fault read;
  read.syscall = SYS_read;
  read.file = "/A";
  const std::string archive = work.top / "ZU.DAT";
  // The cut is made inside the hook, so the archive shrinks mid-run, after it was opened and its
  // table read.
  read.before = [&](int) { fs::resize_file(archive, TableEnd(2)); };
  RunOptions options;
  options.faults = {read};
  RunResult r = Zudiff(work, {"../ZU.DAT"}, options);
  EXPECT_GE(r.faultHits[0], 1);
  // A failure reading the archive stops at once: no line for B and no count line, only the Close
  // line after the error.
  EXPECT_EQ(r.out, kOpen + "Head:2\nFile cannot read. : ../ZU.DAT\n" + kClose);
  EXPECT_EQ(r.status, 255);
}

TEST(Zudiff, WrongArgumentCountPrintsOnlyTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"../ZU.DAT", "../ZU.NEW"}}) {
    Work work;
    WriteFile(work.top / "ZU.DAT", MakeDat({{"A", "a"}}));
    RunResult r = Zudiff(work, args);
    // Only the usage line and no Open line: the archive is never opened.
    EXPECT_EQ(r.out, "zudiff ZU.DAT\n");
    EXPECT_EQ(r.status, 255);
  }
}

TEST(Zudiff, DamagedOrMissingArchive) {
  Work work;
  RunResult r = Zudiff(work);
  EXPECT_EQ(r.out, "File Not Found.\n");
  EXPECT_EQ(r.status, 255);
  std::string damaged = MakeDat({{"A", "a"}});
  // Record 0's name is filled with N bytes, which the tool rejects; the run then ends with no
  // Close line.
  FillName(&damaged, 0, 'N');
  WriteFile(work.top / "ZU.DAT", damaged);
  r = Zudiff(work);
  EXPECT_EQ(r.out, kOpen + "Head:1\nBad name in record 0.\n");
  EXPECT_EQ(r.status, 255);
}

// The check the many-files job ends with: after zusync, zudiff on the new
// archive finds nothing that differs.
TEST(Zudiff, TheNewArchiveHoldsEveryEdit) {
  Work work;
  const std::vector<TestEntry> entries = {{"A", "a"}, {"B", std::string(70000, 'b')}, {"C", "c"}};
  WriteFile(work.top / "ZU.DAT", MakeDat(entries));
  ASSERT_EQ(RunTool(work.w, ZUGET_PATH, {"../ZU.DAT"}).status, 0);
  WriteFile(work.w + "/A", "edited a");
  // Same length as before, so B is found different by its bytes, not by its size.
  WriteFile(work.w + "/B", std::string(70000, 'B'));
  RunResult r = Zudiff(work);
  EXPECT_EQ(r.out, kOpen + "Head:3\nDiffers. : A\nDiffers. : B\n2 of 3 entries changed, 0 without a file.\n" +
                       kClose);
  EXPECT_EQ(r.status, 1);
  r = RunTool(work.w, ZUSYNC_PATH, {"../ZU.DAT", "../ZU.NEW"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Zudiff(work, {"../ZU.NEW"});
  // C was never edited and A and B now match the new archive, so nothing differs and the status is
  // 0.
  EXPECT_EQ(r.out, "File ../ZU.NEW Open.\nHead:3\n0 of 3 entries changed, 0 without a file.\nFile ../ZU.NEW Close.\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
