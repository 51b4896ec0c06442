// Which file is an entry's: where entries of different names reach one
// file, the first owns it, and zuget and zuput agree on it. Under wine also
// the names Windows reads as one file, and names with two byte forms.

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

struct Collision {
  const char* what;
  const char* locale;
  std::vector<TestEntry> entries;  // the first owns the file, the second reaches it too
  std::string file;                // the file both reach, as Linux names it
  bool windowsOnly;
  std::vector<std::string> typed = {};  // the two names as typed, where not as stored
};

const Collision kCollisions[] = {
    {"a ./ part", "C.UTF-8", {{"X.TXT", "first"}, {"./X.TXT", "second"}}, "X.TXT", false},
    {"a doubled separator", "C.UTF-8", {{"D/Y.TXT", "first"}, {"D//Y.TXT", "second"}}, "D/Y.TXT",
     false},
    {"case", "C.UTF-8", {{"a.txt", "first"}, {"A.TXT", "second"}}, "a.txt", true},
    {"either separator", "C.UTF-8", {{"D/x.txt", "first"}, {"D\\x.txt", "second"}}, "D/x.txt",
     true},
    {"Latin-1 case", "C.UTF-8", {{"\xE9.txt", "first"}, {"\xC9.TXT", "second"}}, "\u00E9.txt",
     true, {"\u00E9.txt", "\u00C9.TXT"}},
};

TEST(EntryFiles, TheFirstOfTwoNamesForOneFileOwnsIt) {
  for (const Collision& c : kCollisions) {
    SCOPED_TRACE(c.what);
    if (c.windowsOnly && !kWindowsTools) continue;
    RunOptions options;
    options.locale = c.locale;
    const std::string& first = c.entries[0].name;
    const std::string& second = c.entries[1].name;
    const std::string& typedFirst = c.typed.empty() ? first : c.typed[0];
    const std::string& typedSecond = c.typed.empty() ? second : c.typed[1];
    // The first name again, after the second: the same name as the owner
    // takes the file again, and later wins.
    std::vector<TestEntry> entries = c.entries;
    entries.push_back({first, "third"});
    entries.push_back({"LAST", "last"});
    ScratchDir dir;
    fs::create_directory(dir / "D");
    std::string dat = MakeDat(entries);
    WriteFile(dir / "ZU.DAT", dat);
    // A file that stands there already is replaced by the owner's: from
    // then on it is the owner's new file that the other name reaches.
    WriteFile(dir / c.file, "the user's");

    RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\n" + first + " done.\nSame file. : " + second +
                         "\n" + first + " done.\nLAST done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    Files files = Snapshot(dir.path());
    EXPECT_EQ(files[c.file], "third");
    EXPECT_EQ(files.size(), 4u);  // ZU.DAT, D, the file, LAST

    // Put back under the owner's name: both entries of that name take it,
    // the other name's entry keeps its data.
    WriteFile(dir / c.file, "edited");
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", typedFirst}, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\n" + first + " done.\n" + first +
                         " done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "NEW.DAT"),
              MakeDat({{first, "edited"}, {second, "second"}, {first, "edited"}, {"LAST", "last"}}));

    // Under the other name: zuget wrote no file for that entry, so zuput
    // puts nothing in it.
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", typedSecond}, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\nSame file. : " + second +
                         "\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "NEW.DAT"), dat);
  }
}

// A name whose file is the archive: zuget keeps the archive, and zuput
// puts nothing of the archive into the entry.
TEST(EntryFiles, TheArchiveIsNoEntrysFile) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}, {"ZU.DAT", "inner"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nA done.\nSame file. : ZU.DAT\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nSame file. : ZU.DAT\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A", "a"}, {"NEW.DAT", dat}}));
}

// Code page 932 has two forms of some characters; Windows reads both as
// one, and writes the second. An entry stored in the first form is put
// back under the name zuget wrote.
TEST(EntryFiles, NamesWithTwoByteFormsArePutBack) {
  if (!kWindowsTools) GTEST_SKIP() << "code pages are Windows' own";
  if (!HaveLocale("ja_JP.UTF-8")) GTEST_SKIP() << "ja_JP.UTF-8 was not generated (tests/locales.sh)";
  RunOptions options;
  options.locale = "ja_JP.UTF-8";
  struct Form {
    std::string stored, other, file;
  };
  const Form kForms[] = {
      {"\xEE\xE0\x8B\xB4.TXT", "\xFB\xFC\x8B\xB4.TXT", "\u9AD9\u6A4B.TXT"},  // 髙橋.TXT
      {"\x87\x90.TXT", "\x81\xE0.TXT", "\u2252.TXT"},                         // ≒.TXT
  };
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.file);
    ScratchDir dir;
    std::string dat = MakeDat({{f.stored, "old"}, {"B", "b"}});
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + f.stored + " done.\nB done.\nFile ZU.DAT Close.\n");
    ASSERT_EQ(ReadFile(dir / f.file), "old");

    WriteFile(dir / f.file, "new");
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", f.file}, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + f.stored + " done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{f.stored, "new"}, {"B", "b"}}));

    // Both forms in one archive are one file: the first owns it.
    dat = MakeDat({{f.stored, "first"}, {f.other, "second"}});
    WriteFile(dir / "ZU.DAT", dat);
    r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + f.stored + " done.\nSame file. : " + f.other +
                         "\nFile ZU.DAT Close.\n");
    EXPECT_EQ(ReadFile(dir / f.file), "first");
  }
}

// The look at what stands at an entry's name decides, alone, that a name
// holds no file; where the system fails it, the run fails, and zuput writes
// nothing.
TEST(EntryFiles, ALookThatFailsFailsTheRun) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  ScratchDir dir;
  std::string dat = MakeDat({{"ENTRYX", "x"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "ENTRYX", "the user's");
  WriteFile(dir / "B", "new b");
  struct Case {
    int error;
    int status;
  };
  for (Case c : {Case{EIO, 255}, Case{ENAMETOOLONG, 0}}) {
    SCOPED_TRACE(c.error);
    RunOptions options;
    Fault look;
    look.syscall = SYS_newfstatat;
    look.file = "ENTRYX";
    look.error = c.error;
    options.faults = {look};
    RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, options);
    EXPECT_EQ(r.faultHits[0], 1);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile cannot open. : ENTRYX\nB done.\n"
                     "File ZU.DAT Close.\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ReadFile(dir / "ENTRYX"), "the user's");
    WriteFile(dir / "B", "new b");
  }

  // zuput looks at every entry before the one it replaces.
  RunOptions options;
  Fault look;
  look.syscall = SYS_newfstatat;
  look.file = "ENTRYX";
  look.error = EIO;
  options.faults = {look};
  RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "B"}, options);
  EXPECT_EQ(r.faultHits[0], 1);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile cannot read. : ENTRYX\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()),
            (Files{{"ZU.DAT", dat}, {"ENTRYX", "the user's"}, {"B", "new b"}}));
}

}  // namespace
