// zusync run for real in the folder zuget unpacked an archive to: console
// bytes, status, the new archive against the one zuput would write, and
// every file left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/dat_format.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A user and group that own nothing here.
constexpr int kOtherUser = 4321;

RunResult Zusync(const std::string& dir, const std::vector<std::string>& args,
                 const RunOptions& options = {}) {
  return RunTool(dir, ZUSYNC_PATH, args, options);
}

std::vector<TestEntry> Replaced(std::vector<TestEntry> entries, const std::string& name,
                                const std::string& data) {
  for (TestEntry& e : entries)
    if (e.name == name) e.data = data;
  return entries;
}


// The archive a folder holds: ZU.DAT one level up, the entries' files in
// the folder "w".
struct Work {
  ScratchDir top;
  std::string w = top / "w";
  Work() { fs::create_directory(w); }
};

const std::string kOpen = "File ../ZU.DAT Open.\n";
const std::string kClose = "File ../ZU.DAT Close.\n";

// Every kind of thing at an entry's name that leaves the run going, in one
// archive: the lines in table order, the new archive holding the edits.
TEST(Zusync, WhatStandsAtEachNameDecidesItsEntry) {
  Work work;
  const std::vector<TestEntry> entries = {
      {"GROWN.TXT", "short"},        {"SAME.TXT", "same bytes"}, {"EDITED.TXT", "ten bytes!"},
      {"GONE.TXT", "no file"},       {"../OUT", "outside"},      {"ZU.DAT", "the archive's name"},
      {"d/IN.TXT", "no folder"},     {"HARD.TXT", "first"},      {"LINKED.TXT", "a hard link"},
      {"EMPTIED.TXT", "was full"},
  };
  TestLayout layout;
  layout.head = 0x77;
  layout.gap = "the gap stays";
  layout.namePad = '~';
  layout.tail = "dropped";
  const std::string dat = MakeDat(entries, layout);
  WriteFile(work.top / "ZU.DAT", dat);
  WriteFile(work.top / "OUT", "the file outside");
  WriteFile(work.w + "/GROWN.TXT", "short and grown");
  WriteFile(work.w + "/SAME.TXT", "same bytes");
  WriteFile(work.w + "/EDITED.TXT", "TEN BYTES!");
  fs::create_hard_link(work.top / "ZU.DAT", work.w + "/ZU.DAT");
  WriteFile(work.w + "/HARD.TXT", "first, edited");
  fs::create_hard_link(work.w + "/HARD.TXT", work.w + "/LINKED.TXT");
  WriteFile(work.w + "/EMPTIED.TXT", "");
  Files before = Snapshot(work.w);

  RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
  EXPECT_EQ(r.out, kOpen + "Head:77\nGROWN.TXT done.\nEDITED.TXT done.\nUnsafe name. : ../OUT\n"
                           "Same file. : ZU.DAT\nHARD.TXT done.\nSame file. : LINKED.TXT\n"
                           "EMPTIED.TXT done.\n"
                           "4 of 10 entries changed, 2 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 0);
  std::vector<TestEntry> expected = entries;
  expected[0].data = "short and grown";
  expected[2].data = "TEN BYTES!";
  expected[7].data = "first, edited";
  expected[9].data = "";
  layout.tail.clear();
  EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), MakeDat(expected, layout));
  EXPECT_EQ(ReadFile(work.top / "ZU.DAT"), dat);
  EXPECT_EQ(ReadFile(work.top / "OUT"), "the file outside");
  EXPECT_EQ(Snapshot(work.w), before);
  EXPECT_TRUE(NoTemporaryFiles(work.top.path()));
}

// What ends the run: nothing is written, an older new archive stays.
TEST(Zusync, WhatCannotBeReadEndsTheRunAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  if (!kWindowsTools) {
    cases.push_back({"a link to a file", [](const std::string& p) {
                       WriteFile(p + ".real", "new bytes");
                       fs::create_symlink("B.TXT.real", p);
                     }});
    cases.push_back({"a dangling link", [](const std::string& p) { fs::create_symlink("nowhere", p); }});
    cases.push_back({"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }});
    // Devices are the test's own, never the machine's.
    if (geteuid() == 0)
      cases.push_back({"a device", [](const std::string& p) {
                         ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                       }});
  }
  const std::vector<TestEntry> entries = {{"A.TXT", "a"}, {"B.TXT", "b"}, {"C.TXT", "c"}};
  const std::string dat = MakeDat(entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Work work;
    WriteFile(work.top / "ZU.DAT", dat);
    WriteFile(work.top / "ZU.NEW", "an older new archive");
    WriteFile(work.w + "/A.TXT", "edited a");
    c.make(work.w + "/B.TXT");
    Files before = Snapshot(work.top.path());
    RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
    EXPECT_EQ(r.out, kOpen + "Head:3\nA.TXT done.\nFile cannot read. : B.TXT\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(work.top.path()), before);
  }
}

// The test steps into the first read of the file and changes its size.
TEST(Zusync, AFileThatChangesSizeWhileItIsReadEndsTheRun) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  const std::string big(300000, 'o');
  const std::vector<TestEntry> entries = {{"SAME", big}, {"OTHER", big}};
  struct Case {
    const char* name;
    std::string data;  // what the file holds before its first read
    std::string now;   // what it holds when the read is made
  };
  const Case cases[] = {
      {"SAME", big, big.substr(0, 1000)},  // same length at first, then shorter
      {"SAME", big, big + "more"},         // then longer
      {"OTHER", "x" + big, big},           // another length, then shorter
      {"OTHER", "x" + big, "x" + big + "x"},
  };
  for (const Case& c : cases) {
    Work work;
    const std::string dat = MakeDat(entries);
    WriteFile(work.top / "ZU.DAT", dat);
    WriteFile(work.top / "ZU.NEW", "an older new archive");
    for (const TestEntry& e : entries) WriteFile(work.w + "/" + e.name, e.data);
    WriteFile(work.w + "/" + c.name, c.data);
    const std::string path = work.w + "/" + c.name;
    RunOptions options;
    // The first call that reads the file: a kernel copy or a read.
    Fault read = At(std::string(c.name) == "OTHER" ? SYS_copy_file_range : SYS_read, "/" + std::string(c.name));
    read.before = [&](int) { WriteFile(path, c.now); };
    options.faults = {read};
    RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, options);
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.now.size()) + " bytes");
    EXPECT_GE(r.faultHits[0], 1);
    EXPECT_EQ(r.out, kOpen + "Head:2\nFile changed. : " + c.name + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), "an older new archive");
    EXPECT_TRUE(NoTemporaryFiles(work.top.path()));
  }
}

TEST(Zusync, WrongArgumentCountPrintsOnlyTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"../ZU.DAT"}, {"../ZU.DAT", "../ZU.NEW", "A"}}) {
    Work work;
    WriteFile(work.top / "ZU.DAT", MakeDat({{"A", "a"}}));
    WriteFile(work.w + "/A", "edited");
    RunResult r = Zusync(work.w, args);
    EXPECT_EQ(r.out, "zusync ZU.DAT ZU.NEW\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(work.top.path()), (Files{{"ZU.DAT", MakeDat({{"A", "a"}})}, {"w", "<dir>"}, {"w/A", "edited"}}));
  }
}

// The new archive is found and refused as zuput finds and refuses it, and
// never replaces the archive or a file it reads.
TEST(Zusync, RefusalsKeepWhatStoodAtTheNewArchive) {
  const std::vector<TestEntry> entries = {{"A.TXT", "a"}, {"B.TXT", "b"}};
  const std::string dat = MakeDat(entries);
  struct Case {
    const char* target;
    const char* out;  // after the head line
  };
  const Case cases[] = {
      {"../ZU.DAT", "Same file. : ../ZU.DAT\n"},
      {"ZU.HARD", "Same file. : ZU.HARD\n"},
      {"B.TXT", "A.TXT done.\nSame file. : B.TXT\n"},
      {"nodir/ZU.NEW", "File cannot open. : nodir/ZU.NEW\n"},
      {"FOLDER", "File cannot open. : FOLDER\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Work work;
    WriteFile(work.top / "ZU.DAT", dat);
    fs::create_hard_link(work.top / "ZU.DAT", work.w + "/ZU.HARD");
    WriteFile(work.w + "/A.TXT", "edited a");
    WriteFile(work.w + "/B.TXT", "b");
    fs::create_directory(work.w + "/FOLDER");
    Files before = Snapshot(work.top.path());
    RunResult r = Zusync(work.w, {"../ZU.DAT", c.target});
    EXPECT_EQ(r.out, kOpen + "Head:2\n" + c.out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(work.top.path()), before);
  }
}

TEST(Zusync, OffsetsThatWouldPass31BitsAreRefused) {
  Work work;
  // Sparse files: the sizes are real but cost no disk.
  std::string dat = MakeDat({{"A", "a"}, {"HOLE", ""}});
  const int64_t end = kMaxOffset - 2;
  SetOffset(&dat, 2, static_cast<int32_t>(end));
  WriteFile(work.top / "ZU.DAT", dat);
  fs::resize_file(work.top / "ZU.DAT", end);
  // A file that cannot fit is refused before anything of it is copied.
  WriteFile(work.w + "/A", "");
  fs::resize_file(work.w + "/A", end);
  RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
  EXPECT_EQ(r.out, kOpen + "Head:2\nArchive too large.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(fs::exists(work.top / "ZU.NEW"));
  EXPECT_TRUE(NoTemporaryFiles(work.top.path()));
}

// One archive, edits of every kind, generated: zusync's archive is the one
// zuput gives run once for each file that differs, and an unchanged folder
// gives the archive back byte for byte.
TEST(Zusync, EqualsZuputRunOncePerDifferingFile) {
  std::mt19937 random(19);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() % 3 ? 'a' + random() % 4 : random());
    return s;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<TestEntry> entries;
    const int count = 1 + random() % 9;
    for (int i = 0; i < count; ++i) {
      // Now and then a name twice; sizes around the kernel copy's floor.
      std::string name = random() % 6 == 0 && i > 0 ? entries[random() % i].name
                                                   : "E" + std::to_string(i) + ".BIN";
      size_t size = random() % 4 == 0 ? 65536 + random() % 3 - 1 : random() % 40;
      entries.push_back({name, bytes(size)});
    }
    TestLayout layout;
    layout.gap = bytes(random() % 5);
    layout.tail = bytes(random() % 5);
    const std::string dat = MakeDat(entries, layout);
    Work work;
    WriteFile(work.top / "ZU.DAT", dat);
    RunResult r = RunTool(work.w, ZUGET_PATH, {"../ZU.DAT"});
    ASSERT_EQ(r.status, 0) << r.out;
    TestLayout untailed = layout;
    untailed.tail.clear();

    std::set<std::string> names;
    for (const TestEntry& e : entries) names.insert(e.name);
    // Entries of one name share the file zuget wrote last: only where every
    // name is another is the unchanged folder the archive itself.
    if (names.size() == entries.size()) {
      r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), MakeDat(entries, untailed));
    }

    // Edits: another length, the same length, emptied, removed, or none.
    std::vector<std::string> differing;
    int missing = 0;
    for (const std::string& name : names) {
      std::string now = ReadFile(work.w + "/" + name);
      switch (random() % 5) {
        case 0: now = bytes(random() % 70000); break;
        case 1:
          if (!now.empty()) now[random() % now.size()] ^= 1;
          break;
        case 2: now.clear(); break;
        case 3:
          fs::remove(work.w + "/" + name);
          for (const TestEntry& e : entries) missing += e.name == name;
          continue;
        default: break;
      }
      WriteFile(work.w + "/" + name, now);
      for (const TestEntry& e : entries)
        if (e.name == name && e.data != now) {
          differing.push_back(name);
          break;
        }
    }
    // zuput once per differing file, each on the last one's archive.
    std::string previous = "../ZU.DAT";
    for (size_t k = 0; k < differing.size(); ++k) {
      std::string next = "../PUT" + std::to_string(k) + ".DAT";
      r = RunTool(work.w, ZUPUT_PATH, {previous, next, differing[k]});
      ASSERT_EQ(r.status, 0) << r.out;
      previous = next;
    }
    std::string expected =
        differing.empty() ? MakeDat(entries, untailed) : ReadFile(work.w + "/" + previous);
    int changed = 0;
    std::string done;
    for (const TestEntry& e : entries) {
      if (!fs::exists(work.w + "/" + e.name)) continue;
      if (ReadFile(work.w + "/" + e.name) != e.data) {
        ++changed;
        done += e.name + " done.\n";
      }
    }
    r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
    EXPECT_EQ(r.out, kOpen + "Head:" + std::to_string(count) + "\n" + done + std::to_string(changed) +
                         " of " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
                         " changed, " + std::to_string(missing) + " without a file.\n" + kClose);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), expected);
  }
}

// Each checked call failing once: the run says so, fails, and leaves the
// older new archive and no temporary file.
TEST(Zusync, EveryCheckedCallFailingOnce) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  const std::string big(300000, 'b');
  // ALPHA edited, BIG without a file (copied from the archive), GAMMA.TXT
  // as it was (compared).
  const std::vector<TestEntry> entries = {{"ALPHA", "a"}, {"BIG", big}, {"GAMMA.TXT", "c"}};
  const std::string dat = MakeDat(entries);
  const std::string notWritten = "ALPHA done.\nFile cannot write. : ../ZU.NEW\n";
  const std::string succeeds = "ALPHA done.\n1 of 3 entries changed, 1 without a file.\n" + kClose;
  auto every = [](Fault f) {
    f.every = true;
    return f;
  };
  const struct {
    const char* what;
    Fault fault;
    std::string out;  // after the head line
  } cases[] = {
      // The archive is cut short at the first read of ALPHA's file.
      {"archive cut short", At(SYS_read, "ALPHA"), "ALPHA done.\nFile cannot read. : ../ZU.DAT\n"},
      {"kernel copy of the archive", Failing(SYS_copy_file_range, "ZU.DAT", EIO), succeeds},
      {"kernel copy that copies nothing", [] {
         Fault f = At(SYS_copy_file_range, "ZU.DAT");
         f.value = 0;
         return f;
       }(), succeeds},
      {"open of a file", Failing(SYS_openat, "GAMMA.TXT", EACCES),
       "ALPHA done.\nFile cannot read. : GAMMA.TXT\n"},
      {"read of a file", Failing(SYS_read, "GAMMA.TXT", EIO),
       "ALPHA done.\nFile cannot read. : GAMMA.TXT\n"},
      {"write of the new archive", Failing(SYS_write, ".zusync-", ENOSPC), notWritten},
      {"sync of the new archive", Failing(SYS_fsync, ".zusync-", EIO), notWritten},
      {"close of the new archive", Failing(SYS_close, ".zusync-", EIO), notWritten},
      {"rename of the new archive", Failing(SYS_renameat, ".zusync-", EIO),
       "ALPHA done.\nFile cannot open. : ../ZU.NEW\n"},
      // The file's two syncs come first; the folder's is the third.
      {"sync of the folder", Failing(SYS_fsync, "zu-test-", EIO, 3),
       "ALPHA done.\nFile written, not synced. : ../ZU.NEW\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Work work;
    WriteFile(work.top / "ZU.DAT", dat);
    WriteFile(work.top / "ZU.NEW", "an older new archive");
    WriteFile(work.w + "/ALPHA", "edited a");
    WriteFile(work.w + "/GAMMA.TXT", "c");
    RunOptions options;
    options.faults = {c.fault};
    const std::string archive = work.top / "ZU.DAT";
    if (std::string(c.what) == "archive cut short")
      options.faults[0].before = [&](int) { fs::resize_file(archive, TableEnd(3)); };
    // Files made under a temporary name, so that the fault can name them.
    options.faults.push_back(every(Failing(SYS_openat, kUnnamedCreate, EOPNOTSUPP)));
    RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, options);
    EXPECT_GE(r.faultHits[0], c.fault.nth) << "the call never came";
    EXPECT_EQ(r.out, kOpen + "Head:3\n" + c.out);
    const bool done = c.out == succeeds;
    const bool inPlace = done || c.out.find("not synced") != std::string::npos;
    EXPECT_EQ(r.status, done ? 0 : 255);
    EXPECT_EQ(ReadFile(work.top / "ZU.NEW"),
              inPlace ? MakeDat(Replaced(entries, "ALPHA", "edited a")) : "an older new archive");
    EXPECT_TRUE(NoTemporaryFiles(work.top.path()));
  }
}

// A signal at any moment leaves either the old new archive or the whole new
// one, and, unless it is SIGKILL, no file beside it.
TEST(Zusync, SignalsLeaveTheOldArchiveOrTheWholeNewOne) {
  SKIP_UNDER_WINE("POSIX signals");
  Work work;
  const std::vector<TestEntry> entries = {{"BIG", std::string(32 << 20, 'b')}, {"LAST", "last"}};
  const std::string dat = MakeDat(entries);
  WriteFile(work.top / "ZU.DAT", dat);
  WriteFile(work.w + "/BIG", std::string(32 << 20, 'B'));
  WriteFile(work.w + "/LAST", "the new last entry");
  const std::string whole =
      MakeDat({{"BIG", std::string(32 << 20, 'B')}, {"LAST", "the new last entry"}});
  int old = 0;
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    for (int ms : {0, 5, 20, 60}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(ms) + " ms");
      WriteFile(work.top / "ZU.NEW", "the old archive");
      RunOptions options;
      options.signal = sig;
      options.signalAfterMs = ms;
      RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, options);
      const std::string now = ReadFile(work.top / "ZU.NEW");
      EXPECT_TRUE(now == "the old archive" || now == whole) << now.size() << " bytes";
      if (r.signal == 0 || r.out.find("Close.") != std::string::npos) {
        EXPECT_TRUE(now == whole) << r.out;
      }
      old += now == "the old archive";
      if (sig != SIGKILL) {
        EXPECT_TRUE(NoTemporaryFiles(work.top.path()));
      }
      EXPECT_EQ(ReadFile(work.top / "ZU.DAT"), dat);
    }
  }
  EXPECT_GT(old, 0) << "no signal came in time";
}

// A name zuget refuses is never opened, nor is anything looked up through
// it: the fault injector sees no call on the file it would name.
TEST(Zusync, ANameZugetRefusesIsNeverOpened) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  Work work;
  const std::string dat = MakeDat({{"../SECRET", "s"}, {"A", "a"}});
  WriteFile(work.top / "ZU.DAT", dat);
  WriteFile(work.top / "SECRET", "not the archive's");
  WriteFile(work.w + "/A", "a");
  RunOptions options;
  for (long call : {SYS_openat, SYS_open, SYS_openat2, SYS_newfstatat, SYS_statx, SYS_readlinkat}) {
    Fault f = At(call, "SECRET");
    f.every = true;
    options.faults.push_back(f);
  }
  for (const char* tool : {ZUSYNC_PATH, ZUDIFF_PATH}) {
    std::vector<std::string> args = {"../ZU.DAT"};
    if (tool == std::string(ZUSYNC_PATH)) args.push_back("../ZU.NEW");
    RunResult r = RunTool(work.w, tool, args, options);
    EXPECT_EQ(r.faultHits, std::vector<int>(options.faults.size(), 0)) << tool;
    EXPECT_EQ(r.out, kOpen + "Head:2\nUnsafe name. : ../SECRET\n0 of 2 entries changed, 0 without a file.\n" +
                         kClose)
        << tool;
    EXPECT_EQ(r.status, 0) << tool;
  }
  EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), dat);
}

// Root in a folder another user can write: a link that user leaves at an
// entry's name, to a file only root may read, is refused, and nothing of
// that file reaches the new archive; nor does a folder part that is a link.
TEST(Zusync, LinksInAFolderOthersCanWriteAreNeverFollowed) {
  SKIP_UNDER_WINE("POSIX links and owners");
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as CI has";
  ScratchDir top, outside;
  const std::string w = top / "w";
  fs::create_directory(w);
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(w.c_str(), 01777), 0);
  const std::string secret = "root's secret";
  WriteFile(outside / "SECRET", secret);
  ASSERT_EQ(chmod((outside / "SECRET").c_str(), 0600), 0);
  fs::create_directory(outside / "d");
  WriteFile(outside / "d/IN.TXT", secret);
  const std::vector<TestEntry> entries = {{"A.TXT", "a"}, {"d/IN.TXT", "in"}, {"KEY", "k"}};
  const std::string dat = MakeDat(entries);
  WriteFile(top / "ZU.DAT", dat);
  WriteFile(top / "ZU.NEW", "an older new archive");
  WriteFile(w + "/A.TXT", "edited a");
  fs::create_directory_symlink(outside / "d", w + "/d");
  fs::create_symlink(outside / "SECRET", w + "/KEY");
  for (const char* link : {"/d", "/KEY"})
    ASSERT_EQ(lchown((w + link).c_str(), kOtherUser, kOtherUser), 0);

  RunResult r = Zusync(w, {"../ZU.DAT", "../ZU.NEW"});
  EXPECT_EQ(r.out, kOpen + "Head:3\nA.TXT done.\nUnsafe name. : d/IN.TXT\nFile cannot read. : KEY\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(top / "ZU.NEW"), "an older new archive");
  EXPECT_TRUE(NoTemporaryFiles(top.path()));

  // Without the link at KEY the run succeeds, and d/IN.TXT keeps its data.
  fs::remove(w + "/KEY");
  r = Zusync(w, {"../ZU.DAT", "../ZU.NEW"});
  EXPECT_EQ(r.out, kOpen + "Head:3\nA.TXT done.\nUnsafe name. : d/IN.TXT\n"
                           "1 of 3 entries changed, 1 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 0);
  std::string made = ReadFile(top / "ZU.NEW");
  EXPECT_EQ(made, MakeDat(Replaced(entries, "A.TXT", "edited a")));
  EXPECT_EQ(made.find(secret), std::string::npos);
}

// Entries larger than the memory the tool may take are compared and copied
// through its fixed buffers.
TEST(Zusync, EntryLargerThanMemoryIsComparedAndCopied) {
  Work work;
  const int64_t huge = int64_t{256} << 20;
  std::string dat = MakeDat({{"HUGE", ""}, {"LAST", "l"}});
  const int64_t start = dat.size() - 1;
  SetOffset(&dat, 1, static_cast<int32_t>(start + huge));
  SetOffset(&dat, 2, static_cast<int32_t>(start + huge + 1));
  WriteFile(work.top / "ZU.DAT", dat.substr(0, start));
  fs::resize_file(work.top / "ZU.DAT", start + huge);
  {
    std::FILE* f = std::fopen((work.top / "ZU.DAT").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("l", 1, 1, f), 1u);
    ASSERT_EQ(std::fclose(f), 0);
  }
  WriteFile(work.w + "/HUGE", "");
  fs::resize_file(work.w + "/HUGE", huge);
  WriteFile(work.w + "/LAST", "new");
  RunOptions limited;
  // wine itself cannot start in so little address space.
  if (!kWindowsTools) limited.addressLimit = 128L << 20;
  RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, limited);
  EXPECT_EQ(r.out, kOpen + "Head:2\nLAST done.\n1 of 2 entries changed, 0 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(work.top / "ZU.NEW")), start + huge + 3);

  // One byte edited at the far end of the huge file.
  {
    std::FILE* f = std::fopen((work.w + "/HUGE").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(huge - 1), SEEK_SET), 0);
    ASSERT_EQ(std::fputc('z', f), 'z');
    ASSERT_EQ(std::fclose(f), 0);
  }
  r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, limited);
  EXPECT_EQ(r.out, kOpen + "Head:2\nHUGE done.\nLAST done.\n2 of 2 entries changed, 0 without a file.\n" +
                       kClose);
  EXPECT_EQ(r.status, 0);
  std::FILE* f = std::fopen((work.top / "ZU.NEW").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char end[4] = {};
  ASSERT_EQ(std::fseek(f, static_cast<long>(start + huge - 1), SEEK_SET), 0);
  EXPECT_EQ(std::fread(end, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_EQ(std::string(end, 4), "znew");
}

// The code page's two byte forms of one character name one file: the
// entry zuget wrote is found whatever form the archive stores, and the
// second entry that reaches that file keeps its data.
TEST(Zusync, NamesWithTwoByteFormsInCodePage932) {
  if (!kWindowsTools) GTEST_SKIP() << "Windows reads names through the code page; POSIX as bytes";
  if (!HaveLocale("ja_JP.UTF-8")) GTEST_SKIP() << "ja_JP.UTF-8 was not generated (tests/locales.sh)";
  RunOptions cp932;
  cp932.locale = "ja_JP.UTF-8";
  // 髙 as EE E0 (NEC's IBM extensions) and FB FC (IBM's); ≒ as 87 90 (NEC's
  // row 13) and 81 E0 (JIS).
  const std::string taka1 = "\xEE\xE0.TXT", taka2 = "\xFB\xFC.TXT", nearly1 = "\x87\x90",
                    nearly2 = "\x81\xE0";
  struct Case {
    std::string taka, nearly;
  };
  for (const Case& c : {Case{taka1, nearly1}, Case{taka2, nearly2}}) {
    SCOPED_TRACE(c.taka);
    std::vector<TestEntry> one = {{c.taka, "taka"}, {c.nearly, "nearly"}, {"A", "a"}};
    Work work;
    const std::string dat = MakeDat(one);
    WriteFile(work.top / "ZU.DAT", dat);
    RunResult r = RunTool(work.w, ZUGET_PATH, {"../ZU.DAT"}, cp932);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(work.w + "/\u9AD9.TXT"), "taka");
    EXPECT_EQ(ReadFile(work.w + "/\u2252"), "nearly");

    r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, cp932);
    EXPECT_EQ(r.out, kOpen + "Head:3\n0 of 3 entries changed, 0 without a file.\n" + kClose);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), dat);

    WriteFile(work.w + "/\u9AD9.TXT", "takahashi");
    WriteFile(work.w + "/\u2252", "nearly equal");
    r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, cp932);
    EXPECT_EQ(r.out, kOpen + "Head:3\n" + c.taka + " done.\n" + c.nearly +
                         " done.\n2 of 3 entries changed, 0 without a file.\n" + kClose);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(work.top / "ZU.NEW"),
              MakeDat(Replaced(Replaced(one, c.taka, "takahashi"), c.nearly, "nearly equal")));
  }

  // Both forms in one archive: the first owns the file.
  Work work;
  const std::vector<TestEntry> both = {{taka1, "first"}, {taka2, "second"}};
  const std::string dat = MakeDat(both);
  WriteFile(work.top / "ZU.DAT", dat);
  WriteFile(work.w + "/\u9AD9.TXT", "edited");
  RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"}, cp932);
  EXPECT_EQ(r.out, kOpen + "Head:2\n" + taka1 + " done.\nSame file. : " + taka2 +
                       "\n1 of 2 entries changed, 0 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), MakeDat({{taka1, "edited"}, {taka2, "second"}}));
}

// a.txt and A.TXT: on Windows one file, which the first entry owns; on
// Linux two.
TEST(Zusync, NamesThatDifferInCaseOnly) {
  Work work;
  const std::vector<TestEntry> entries = {{"a.txt", "lower"}, {"A.TXT", "upper"}};
  const std::string dat = MakeDat(entries);
  WriteFile(work.top / "ZU.DAT", dat);
  RunResult r = RunTool(work.w, ZUGET_PATH, {"../ZU.DAT"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
  const std::string same = kWindowsTools ? "Same file. : A.TXT\n" : "";
  EXPECT_EQ(r.out, kOpen + "Head:2\n" + same + "0 of 2 entries changed, 0 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), dat);

  WriteFile(work.w + "/a.txt", "edited");
  r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
  EXPECT_EQ(r.out, kOpen + "Head:2\na.txt done.\n" + same + "1 of 2 entries changed, 0 without a file.\n" +
                       kClose);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(work.top / "ZU.NEW"), MakeDat({{"a.txt", "edited"}, {"A.TXT", "upper"}}));
}

TEST(Zusync, OneEntryIsCountedAsAnEntry) {
  Work work;
  WriteFile(work.top / "ZU.DAT", MakeDat({{"ONE", "1"}}));
  RunResult r = Zusync(work.w, {"../ZU.DAT", "../ZU.NEW"});
  EXPECT_EQ(r.out, kOpen + "Head:1\n0 of 1 entry changed, 1 without a file.\n" + kClose);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
