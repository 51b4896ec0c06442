// The Windows build under wine in the ANSI code pages our archives come
// from: names are read as Windows reads them, never as bytes, by zuget and
// zulist alike, and arguments are taken as typed, never through a code page.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "output/names.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// wine's ANSI code page for each locale.
const char kCp1252[] = "C.UTF-8";
const char kCp932[] = "ja_JP.UTF-8";
const char kCp936[] = "zh_CN.UTF-8";
const char kCp949[] = "ko_KR.UTF-8";
const char kCp950[] = "zh_TW.UTF-8";
const char kCp65001[] = "hi_IN.UTF-8";

RunOptions In(const std::string& locale) {
  RunOptions options;
  options.locale = locale;
  return options;
}

#define SKIP_WITHOUT_LOCALE(locale) \
  if (!HaveLocale(locale)) GTEST_SKIP() << locale << " was not generated (tests/locales.sh)"

// What zuget makes of one stored name: the file it writes, as Linux names it
// in UTF-8, or nullptr for "Unsafe name.".
struct NameCase {
  const char* locale;
  const char* name;
  const char* written;
};

const NameCase kNames[] = {
    // Trail bytes 0x7C and 0x5C are halves of a character, not "|" and "\".
    {kCp932, "\x83\x7C\x81\x5B\x83\x67.TXT", "\u30DD\u30FC\u30C8.TXT"},          // ポート.TXT
    {kCp932, "\x83\x8C\x83\x7C\x81\x5B\x83\x67.TXT", "\u30EC\u30DD\u30FC\u30C8.TXT"},  // レポート.TXT
    {kCp932, "\x83\x5C" "CON", "\u30BD" "CON"},                                 // ソCON: no device
    {kCp932, "\x82\x60\x82\x61.TXT", "\uFF21\uFF22.TXT"},                         // ＡＢ.TXT, not AB.TXT
    {kCp932, "\xB1\xB2", "\uFF71\uFF72"},                                         // half-width ｱｲ
    {kCp932, "\x97\x5C.", nullptr},                                               // 予. would be 予
    {kCp932, "A\x83", nullptr},                                                   // a lead byte last
    {kCp932, "\x83/X", nullptr},                                                  // a lead byte before "/"
    {kCp932, "\x85\x40", nullptr},                                                // no character
    {kCp950, "\xA5\x7C\xA9\x75.TXT", "\u56DB\u5B63.TXT"},                         // 四季.TXT
    {kCp950, "\xA5\x5C.TXT", "\u529F.TXT"},                                       // 功.TXT
    {kCp950, "\xB3\x5C\xA4", nullptr},                                            // 許 and a lead byte
    {kCp936, "\x83\x7C.TXT", "\u5104.TXT"},                                       // 億.TXT
    {kCp936, "\x81\x5C.TXT", "\u4E57.TXT"},                                       // 乗.TXT
    {kCp936, "\xB0", nullptr},
    // The code page's superscripts are Windows' device digits.
    {kCp949, "COM\xA9\xF6", nullptr},                                             // COM¹
    {kCp949, "LPT\xA9\xF7.TXT", nullptr},                                         // LPT².TXT
    {kCp949, "COM\xA9\xF6" "X", "COM\u00B9X"},
    {kCp949, "\xB0\xA1.TXT", "\uAC00.TXT"},                                       // 가.TXT
    // A last part that is "." or empty names a folder.
    {kCp1252, "A.TXT\\.", nullptr},
    {kCp1252, "B.TXT/.", nullptr},
    {kCp1252, "C.TXT/./.", nullptr},
    {kCp1252, "D.TXT\\", nullptr},
    {kCp1252, "COM\xB9", nullptr},
    {kCp1252, "\xE9t\xE9.TXT", "\u00E9t\u00E9.TXT"},
    // UTF-8 as the ANSI code page.
    {kCp65001, "\xC3\xA9t\xC3\xA9.TXT", "\u00E9t\u00E9.TXT"},                 // été.TXT
    {kCp65001, "\xE3\x83\x9D.TXT", "\u30DD.TXT"},                            // ポ.TXT
    {kCp65001, "\xEF\xBC\xA1.TXT", "\uFF21.TXT"},                           // Ａ.TXT
    {kCp65001, "COM\xC2\xB9", nullptr},                                     // COM¹
    {kCp65001, "\x83\x7C.TXT", nullptr},                                   // Shift-JIS bytes
    {kCp65001, "A\xC3", nullptr},                                          // a lead byte last
};

TEST(CodePages, NamesAreReadAsWindowsReadsThem) {
  std::string missing;
  for (const char* locale : {kCp1252, kCp932, kCp936, kCp949, kCp950, kCp65001}) {
    if (!HaveLocale(locale)) {
      missing += std::string(" ") + locale;
      continue;
    }
    std::vector<TestEntry> entries;
    std::vector<bool> safe;
    std::string expected;
    Files files;
    for (const NameCase& c : kNames) {
      if (c.locale != locale) continue;
      std::string data = "data of entry " + std::to_string(entries.size());
      entries.push_back({c.name, data});
      safe.push_back(c.written != nullptr);
      if (c.written) {
        expected += Printable(c.name) + " done.\n";
        files[c.written] = data;
      } else {
        expected += "Unsafe name. : " + Printable(c.name) + "\n";
      }
    }
    ScratchDir dir;
    std::string dat = MakeDat(entries);
    WriteFile(dir / "ZU.DAT", dat);
    files["ZU.DAT"] = dat;
    const std::string open = "File ZU.DAT Open.\nHead:" + std::to_string(entries.size()) + "\n";
    RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, In(locale));
    EXPECT_EQ(r.out, open + expected + "File ZU.DAT Close.\n") << locale;
    EXPECT_EQ(r.status, 0) << locale;
    EXPECT_EQ(Snapshot(dir.path()), files) << locale;

    // zulist marks exactly the names zuget refused.
    std::string listed;
    size_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%10d %10d ", GetOffset(dat, static_cast<int>(i)),
                    static_cast<int>(entries[i].data.size()));
      listed += line + Printable(entries[i].name.c_str()) + (safe[i] ? "\n" : "  (unsafe name)\n");
      bytes += entries[i].data.size();
    }
    r = RunTool(dir.path(), ZULIST_PATH, {"ZU.DAT"}, In(locale));
    EXPECT_EQ(r.out, open + listed + std::to_string(entries.size()) + " entries, " +
                         std::to_string(bytes) + " bytes.\nFile ZU.DAT Close.\n") << locale;
    EXPECT_EQ(r.status, 0) << locale;
  }
  if (!missing.empty()) GTEST_SKIP() << "not generated (tests/locales.sh):" << missing;
}

// Unpacked, edited under the name Linux shows, typed back as UTF-8: the
// entry is found by its Shift-JIS bytes.
TEST(CodePages, AShiftJisNameMakesTheRoundTrip) {
  SKIP_WITHOUT_LOCALE(kCp932);
  const std::string port = "\x83\x7C\x81\x5B\x83\x67.TXT", so = "\x83\x5C" "CON";
  const std::string portFile = "\u30DD\u30FC\u30C8.TXT";
  ScratchDir dir;
  std::string dat = MakeDat({{port, "old port"}, {so, "so"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, In(kCp932));
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + port + " done.\n" + so +
                       " done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(ReadFile(dir / portFile), "old port");

  WriteFile(dir / portFile, "a new port");
  r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", portFile}, In(kCp932));
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + port + " done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{port, "a new port"}, {so, "so"}}));
}

// A folder part is reached part by part as Windows splits it: ソ (83 5C)
// is one folder, not "\x83" and a separator.
TEST(CodePages, FolderPartsSplitWhereWindowsSplitsThem) {
  SKIP_WITHOUT_LOCALE(kCp932);
  const std::string so = "\u30BD";
  ScratchDir dir;
  fs::create_directory(fs::path(dir.path()) / so);
  fs::create_directory(fs::path(dir.path()) / "\u30BD\u30FC");
  std::string dat = MakeDat({{"\x83\x5C\\A.TXT", "in so"}, {"\x83\x5C\x81\x5B/B.TXT", "in so-o"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, In(kCp932));
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n\x83\x5C\\A.TXT done.\n\x83\x5C\x81\x5B/B.TXT done.\n"
                   "File ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                         {so, "<dir>"},
                                         {so + "/A.TXT", "in so"},
                                         {"\u30BD\u30FC", "<dir>"},
                                         {"\u30BD\u30FC/B.TXT", "in so-o"}}));
}

// The archive is the file of the name typed, whatever the code page holds.
TEST(CodePages, ArchiveNamesAreOpenedAsTyped) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  // Full-width letters, which best fit would make ZU.DAT.
  RunResult r = RunTool(dir.path(), ZUGET_PATH, {"\uFF3A\uFF35.DAT"});
  EXPECT_EQ(r.out, "File Not Found.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}}));

  // A name with no form in code page 1252 is shown with "?" for what it
  // cannot show; in 932 as its bytes there.
  fs::rename(dir / "ZU.DAT", dir / "\u30B2\u30FC\u30E0.DAT");
  r = RunTool(dir.path(), ZUGET_PATH, {"\u30B2\u30FC\u30E0.DAT"});
  EXPECT_EQ(r.out, "File ???.DAT Open.\nHead:1\nA done.\nFile ???.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"\u30B2\u30FC\u30E0.DAT", dat}, {"A", "a"}}));
  if (!HaveLocale(kCp932)) return;
  r = RunTool(dir.path(), ZUGET_PATH, {"\u30B2\u30FC\u30E0.DAT"}, In(kCp932));
  EXPECT_EQ(r.out, "File \x83\x51\x81\x5B\x83\x80.DAT Open.\nHead:1\nA done.\n"
                   "File \x83\x51\x81\x5B\x83\x80.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CodePages, AFullWidthNewArchiveIsWrittenUnderItsOwnName) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "ZU2.DAT", "keep");
  WriteFile(dir / "A", "new");
  const std::string wide = "\uFF3A\uFF35\uFF12.DAT";  // ＺＵ２.DAT
  RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", wide, "A"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nA done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"ZU2.DAT", "keep"}, {"A", "new"},
                                         {wide, MakeDat({{"A", "new"}})}}));
}

// ChangeFile is compared in the archive's bytes: a name with no exact form
// in the code page matches no entry, though best fit would make one of it.
TEST(CodePages, AChangeFileWithNoFormInTheCodePageMatchesNothing) {
  const std::string wide = "\uFF21\uFF22.TXT";  // ＡＢ.TXT
  ScratchDir dir;
  std::string dat = MakeDat({{"AB.TXT", "ab"}, {"\x82\x60\x82\x61.TXT", "wide ab"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "AB.TXT", "ascii");
  WriteFile(dir / wide, "full width");
  RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", wide});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), dat);

  SKIP_WITHOUT_LOCALE(kCp932);
  r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", wide}, In(kCp932));
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n\x82\x60\x82\x61.TXT done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{"AB.TXT", "ab"}, {"\x82\x60\x82\x61.TXT", "full width"}}));
}

// A device is refused before anything is written, however it is spelled.
TEST(CodePages, DeviceNamesAreNoNewArchive) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "new");
  const struct {
    const char* locale;
    std::string typed, shown;
  } cases[] = {
      {kCp1252, "CON:", "CON:"},
      {kCp1252, "NUL:", "NUL:"},
      {kCp1252, "nul:x", "nul:x"},
      {kCp1252, "COM1 .txt", "COM1 .txt"},
      {kCp1252, "COM\u00B9", "COM\xB9"},
      {kCp949, "COM\u00B9", "COM\xA9\xF6"},
      {kCp949, "lpt\u00B2.dat", "lpt\xA9\xF7.dat"},
  };
  for (const auto& c : cases) {
    if (!HaveLocale(c.locale)) continue;
    RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", c.typed, "A"}, In(c.locale));
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nFile cannot open. : " + c.shown + "\n") << c.typed;
    EXPECT_EQ(r.status, 255) << c.typed;
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A", "new"}})) << c.typed;
  }
}

// A name is judged as the characters the code page reads, never as UTF-8
// bytes: in 1252 C2 85 is "Â…", and only U+0081 (a C1 control) is escaped;
// at 65001 the same bytes are U+0085. Its line shows its bytes.
TEST(CodePages, ControlsAreJudgedInTheCodePage) {
  const struct {
    const char* locale;
    std::string name, shown;
  } cases[] = {
      {kCp1252, "A\xC2\x85.TXT", "A\xC2\x85.TXT"},
      {kCp1252, "B\x81.TXT", "B\\201.TXT"},
      {kCp1252, "C\xE2\x80\xAE.TXT", "C\xE2\x80\xAE.TXT"},
      {kCp932, "\xC2\x83\x41.TXT", "\xC2\x83\x41.TXT"},  // ﾂァ.TXT
      {kCp65001, "A\xC2\x85.TXT", "A\\302\\205.TXT"},
      {kCp65001, "C\xE2\x80\xAE.TXT", "C\\342\\200\\256.TXT"},
      {kCp65001, "D\xE2\x81\xA6.TXT", "D\\342\\201\\246.TXT"},
      {kCp65001, "\xC3\xA9t\xC3\xA9.TXT", "\xC3\xA9t\xC3\xA9.TXT"},
  };
  std::string missing;
  for (const auto& c : cases) {
    if (!HaveLocale(c.locale)) {
      missing += std::string(" ") + c.locale;
      continue;
    }
    ScratchDir dir;
    std::string dat = MakeDat({{c.name, "x"}});
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = RunTool(dir.path(), ZUGET_PATH, {"ZU.DAT"}, In(c.locale));
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\n" + c.shown + " done.\nFile ZU.DAT Close.\n")
        << c.locale << " " << c.shown;
    EXPECT_EQ(r.status, 0);
    r = RunTool(dir.path(), ZULIST_PATH, {"ZU.DAT"}, In(c.locale));
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\n        38          1 " + c.shown +
                         "\n1 entry, 1 byte.\nFile ZU.DAT Close.\n")
        << c.locale << " " << c.shown;
  }
  if (!missing.empty()) GTEST_SKIP() << "not generated (tests/locales.sh):" << missing;
}

// Letters that differ only in case in the code page name one file: zulist
// marks the later. Letters that only look alike do not.
TEST(CodePages, ZulistMarksLettersOfAnotherCaseInTheCodePage) {
  const struct {
    const char* locale;
    std::string first, later;
    bool same;
  } cases[] = {
      {kCp1252, "\xE9t\xE9.txt", "\xC9T\xC9.TXT", true},                // été, ÉTÉ
      {kCp1252, "\x9A.txt", "\x8A.txt", true},                            // š, Š
      {kCp1252, "\xFF.txt", "\x9F.txt", true},                            // ÿ, Ÿ
      {kCp1252, "\xDF.txt", "SS.txt", false},                              // ß
      {kCp932, "\x82\x81.TXT", "\x82\x60.TXT", true},                     // ａ, Ａ
      {kCp932, "\x84\x70.TXT", "\x84\x40.TXT", true},                     // а, А
      {kCp932, "\x83\xBF.TXT", "\x83\x9F.TXT", true},                     // α, Α
      {kCp932, "\xB1.TXT", "\x83\x41.TXT", false},                         // ｱ, ア
      {kCp932, "\x82\x81.TXT", "a.TXT", false},                            // ａ, a
      {kCp936, "\xA3\xE1.TXT", "\xA3\xC1.TXT", true},                     // ａ, Ａ
      {kCp949, "\xA3\xE1.TXT", "\xA3\xC1.TXT", true},                     // ａ, Ａ
      {kCp65001, "\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT", true},  // été, ÉTÉ
      {kCp65001, "\xEF\xBD\x81", "\xEF\xBC\xA1", true},                   // ａ, Ａ
      {kCp65001, "\xE2\x85\xB0", "\xE2\x85\xA0", true},                   // ⅰ, Ⅰ
  };
  std::string missing;
  for (const auto& c : cases) {
    if (!HaveLocale(c.locale)) {
      missing += std::string(" ") + c.locale;
      continue;
    }
    ScratchDir dir;
    std::string dat = MakeDat({{c.first, "1"}, {c.later, "2"}});
    WriteFile(dir / "ZU.DAT", dat);
    RunResult r = RunTool(dir.path(), ZULIST_PATH, {"ZU.DAT"}, In(c.locale));
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n        55          1 " + c.first +
                         "\n        56          1 " + c.later +
                         (c.same ? "  (same file as an earlier entry)\n" : "\n") +
                         "2 entries, 2 bytes.\nFile ZU.DAT Close.\n")
        << c.locale << " " << c.later;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}}));
  }
  if (!missing.empty()) GTEST_SKIP() << "not generated (tests/locales.sh):" << missing;
}

}  // namespace
