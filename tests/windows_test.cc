// The Windows build under wine: names that Windows reads as another place,
// a device or a stream, the archive under Windows spellings, bytes from 0x80
// up, and console lines in CR LF.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

RunResult Zuget(const std::string& dir, const std::vector<std::string>& args) {
  return RunTool(dir, ZUGET_PATH, args);
}

TEST(Windows, HostileNamesWriteNothingOutsideTheFolderNorToADevice) {
  ScratchDir outer;
  const std::string dir = outer / "work";
  fs::create_directories(dir + "/a");
  const char* const hostile[] = {"..\\EVIL1",  "\\EVIL2",  "C:\\EVIL3", "a\\..\\..\\E4", "C:EVIL5",
                                 "/EVIL6",     "AUX.TXT",  "COM1",      "LPT1.DAT",     "NUL",
                                 "con",        "CONOUT$",  "COM\xB9",   "ZU.DAT:s",     "A.TXT.",
                                 "A.TXT ",     "a\\NUL.X", "a/b:c",     "q?",           "L\nF"};
  std::vector<TestEntry> entries;
  std::string expected = "File ZU.DAT Open.\nHead:15\n";
  for (const char* name : hostile) {
    entries.push_back({name, "bad"});
    std::string shown = name == std::string("L\nF") ? "L\\nF" : name;
    expected += "Unsafe name. : " + shown + "\n";
  }
  entries.push_back({"A.TXT", "good"});
  expected += "A.TXT done.\nFile ZU.DAT Close.\n";
  std::string dat = MakeDat(entries);
  WriteFile(dir + "/ZU.DAT", dat);

  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(outer.path()),
            (Files{{"work", "<dir>"}, {"work/a", "<dir>"}, {"work/ZU.DAT", dat}, {"work/A.TXT", "good"}}));
  for (const char* n : {"EVIL2", "EVIL3", "EVIL5", "EVIL6"}) {
    EXPECT_FALSE(fs::exists(fs::path("/") / n)) << n;
    EXPECT_FALSE(fs::exists(fs::path(ZU_WINEPREFIX) / "drive_c" / n)) << n;
  }
}

// Windows reads one file under many names: another case, ".\", a drive.
TEST(Windows, TheArchiveUnderWindowsSpellingsIsNeverWritten) {
  ScratchDir dir;
  std::string dat = MakeDat({{"zu.dat", "1"}, {".\\ZU.DAT", "2"}, {"Zu.Dat", "3"}, {"OK", "ok"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:4\nSame file. : zu.dat\nSame file. : .\\ZU.DAT\n"
            "Same file. : Zu.Dat\nOK done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"OK", "ok"}}));

  WriteFile(dir / "OK", "new");
  std::string drive = "Z:" + dir.path() + "\\ZU.DAT";
  for (char& c : drive)
    if (c == '/') c = '\\';
  for (const std::string& spelling : {std::string("zu.dat"), std::string(".\\ZU.DAT"), drive,
                                      std::string("..\\") + fs::path(dir.path()).filename().string() + "\\zu.DAT",
                                      std::string("ok")}) {
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", spelling, "OK"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\nSame file. : " + spelling + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"OK", "new"}})) << spelling;
  }
}

// A newDatFile that Windows reads as a device is refused before anything is
// written, as any output that is not a regular file is.
TEST(Windows, DeviceNamesAreNoNewArchive) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "new");
  fs::create_directory(dir / "sub");
  for (std::string device : {"NUL", "nul.dat", "COM1", "con .txt", "sub\\AUX", "C:LPT1"}) {
    RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", device, "A"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nFile cannot open. : " + device + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A", "new"}, {"sub", "<dir>"}})) << device;
  }
}

// Bytes from 0x80 up are the ANSI code page's letters: such a file is
// created, replaced on a second run, and put back.
TEST(Windows, NamesWithLatin1Letters) {
  ScratchDir dir;
  const std::string name = "\xE9t\xE9.TXT";  // "été.TXT" in code page 1252
  std::string dat = MakeDat({{name, "summer"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  for (int run = 0; run < 2; ++run) {
    RunResult r = Zuget(dir.path(), {"ZU.DAT"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + name + " done.\nB done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    // wine keeps the name in UTF-8 on the Linux side.
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"\xC3\xA9t\xC3\xA9.TXT", "summer"}, {"B", "b"}}));
  }
  // Typed at a prompt, the name reaches zuput in the ANSI code page.
  WriteFile(dir / "\xC3\xA9t\xC3\xA9.TXT", "winter");
  WriteFile(dir / "NEW.DAT", "old");
  RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "\xC3\xA9t\xC3\xA9.TXT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + name + " done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{name, "winter"}, {"B", "b"}}));
}

// mkdat names each entry after the last part of its path, "\\" included.
TEST(Windows, MkdatSplitsPathsAtEitherSeparator) {
  ScratchDir dir;
  fs::create_directories(dir / "in/deep");
  WriteFile(dir / "in/A.TXT", "a");
  WriteFile(dir / "in/deep/B.TXT", "b");
  RunResult r = RunTool(dir.path(), MKDAT_PATH, {"OUT.DAT", "in\\A.TXT", "in/deep\\B.TXT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "OUT.DAT"), MakeDat({{"A.TXT", "a"}, {"B.TXT", "b"}}));
}

}  // namespace
