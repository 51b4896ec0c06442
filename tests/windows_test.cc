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

}  // namespace
