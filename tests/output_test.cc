// The output module's decisions, one table each.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "output/names.h"
#include "output/output_file.h"
#include "output/platform.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;

TEST(Output, OnlyTheSystemsOwnFailuresFailTheRun) {
  for (int error : {ENOSPC, EDQUOT, EROFS, EIO, EMFILE, ENFILE, EACCES, EPERM, EFBIG, EXDEV})
    EXPECT_TRUE(IsSystemError(error)) << error;
  for (int error : {ENOENT, ENOTDIR, EISDIR, EEXIST, ENAMETOOLONG, ELOOP, EINVAL, EILSEQ})
    EXPECT_FALSE(IsSystemError(error)) << error;
}

TEST(Output, PrintableEscapesControlBytesOnly) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"PLAIN.TXT", "PLAIN.TXT"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31m", "\\033[31m"},
      {std::string("\x01\x1f\x7f", 3), "\\001\\037\\177"},
      {"\x80\xe9\xff back\\slash", "\x80\xe9\xff back\\slash"},
      // UTF-8: C1 controls and bidirectional controls escaped, the rest kept.
      {"a\xc2\x9b" "31m", "a\\302\\233" "31m"},
      {"\xe2\x80\xaeTXT.EXE", "\\342\\200\\256TXT.EXE"},
      {"x\xe2\x81\xa6y\xe2\x81\xa9", "x\\342\\201\\246y\\342\\201\\251"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5"},
      // Not UTF-8 (Shift-JIS, code page 437): as it stands, C1-like bytes too.
      {"\x83\x7c\x81\x5b\x83\x67.TXT", "\x83\x7c\x81\x5b\x83\x67.TXT"},
      {"\xc2\x9b\xff", "\xc2\x9b\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.name.c_str()), c.shown) << c.shown;
}

TEST(Output, PosixNamesStayInTheCurrentFolder) {
  for (const char* name : {"A", "a/b", "./x", "...", "a..b", "..x", "x..", "a/./b", "sub/",
                           "..\\x", "C:x", "AUX", "A.TXT.", "a\\b"})
    EXPECT_TRUE(IsSafeName(name, NameRules::kPosix)) << name;
  for (const char* name : {"/", "/etc/x", "..", "../x", "a/..", "a/../b", "a//../b"})
    EXPECT_FALSE(IsSafeName(name, NameRules::kPosix)) << name;
}

TEST(Output, WindowsNamesStayInTheFolderAndOffDevices) {
  for (const char* name : {"A.TXT", "ZU.DAT", "a/b", "a\\b", "./x", ".\\x", "a..b", "..x", "CONSOLE",
                           "COM10", "LPT", "xNUL", "NULx.TXT", "AUXI", "COM\xB4", "CON_", "\xE9t\xE9.TXT",
                           "a\\.\\b", "sub\\", "A.TXT x"})
    EXPECT_TRUE(IsSafeName(name, NameRules::kWindows)) << name;
  for (const char* name :
       {"..\\EVIL", "\\EVIL", "/EVIL", "C:\\EVIL", "C:EVIL", "a\\..\\..\\E", "a/..", "..",
        "ZU.DAT:s", "A.TXT.", "A.TXT ", "...", "a\\b.\\c", "dir \\x", "AUX.TXT", "COM1",
        "LPT1.DAT", "NUL", "nul", "Con", "prn.x.y", "CONIN$", "conout$.txt", "COM0", "LPT9",
        "COM\xB9", "lpt\xB2.TXT", "COM\xB3", "NUL .TXT", "NUL  ", "dir\\AUX", "dir/com1.txt",
        "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\tb", "a\x1f"})
    EXPECT_FALSE(IsSafeName(name, NameRules::kWindows)) << name;
}

TEST(Output, FoldersAreHeldOnlyWhenNoPartIsALink) {
  ScratchDir dir;
  fs::create_directories(dir / "real/deep");
  fs::create_directory_symlink("real", dir / "lnk");
  fs::create_directory_symlink("deep", dir / "real/down");
  fs::create_symlink("real/FILE", dir / "FILE");
  WriteFile(dir / "real/PLAIN", "");
  Folder here;
  fs::current_path(dir.path());
  ASSERT_TRUE(HoldWorkingFolder(&here));
  fs::current_path("/");
  const struct {
    const char* relative;
    Reach reach;
  } cases[] = {
      {"", Reach::kHeld},           {"real", Reach::kHeld},        {"./real/deep", Reach::kHeld},
      {"real//deep/", Reach::kHeld}, {"lnk", Reach::kLink},          {"./lnk", Reach::kLink},
      {"lnk/deep", Reach::kLink},   {"real/down", Reach::kLink},   {"FILE", Reach::kLink},
      {"missing", Reach::kNoFolder}, {"real/PLAIN", Reach::kNoFolder}, {"missing/lnk", Reach::kNoFolder},
  };
  for (const auto& c : cases) {
    Folder held;
    EXPECT_EQ(HoldFolder(here, c.relative, &held), c.reach) << c.relative;
    if (c.reach == Reach::kHeld) {
      FileId id;
      EXPECT_NE(LookUp(held, ".", &id), Kind::kMissing) << c.relative;
      ReleaseFolder(&held);
    }
  }
  ReleaseFolder(&here);
}

}  // namespace
