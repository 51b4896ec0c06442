// The output module's decisions, one table each.

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "output/names.h"
#include "output/output_file.h"
#include "output/platform.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;

// For the error of a failed look-up of a name.
TEST(Output, OnlyTheSystemsOwnFailuresFailTheRun) {
  // Out-of-space, quota, read-only, I/O, descriptor-limit, permission, size and cross-device
  // errors count as the system's own, so they fail the run.
  for (int error : {ENOSPC, EDQUOT, EROFS, EIO, EMFILE, ENFILE, EACCES, EPERM, EFBIG, EXDEV})
    EXPECT_TRUE(IsSystemError(error)) << error;
  // These errors say something about the name itself (missing, not a folder, too long, looping or
  // unencodable), so they do not fail the run.
  for (int error : {ENOENT, ENOTDIR, EISDIR, EEXIST, ENAMETOOLONG, ELOOP, EINVAL, EILSEQ})
    EXPECT_FALSE(IsSystemError(error)) << error;
}

// Bytes below 0x20 and 0x7F are escaped: \n, \t and \r in C form, the rest as three octal digits,
// so 0x1B shows as \033. Other high bytes and the backslash pass as they stand. UTF-8 sequences of
// C1 and bidirectional controls are escaped byte by byte wherever they occur, even beside bytes
// that are not UTF-8.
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
      {"a\xc2\x80z\xc2\x9f", "a\\302\\200z\\302\\237"},
      {"\xe2\x80\xaeTXT.EXE", "\\342\\200\\256TXT.EXE"},
      {"x\xe2\x81\xa6y\xe2\x81\xa9", "x\\342\\201\\246y\\342\\201\\251"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\330\\234\\342\\200\\216\\342\\200\\217"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5 \xc2\xa0\xe2\x80\x90",
       "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5 \xc2\xa0\xe2\x80\x90"},
      // Not UTF-8 (Shift-JIS, code page 437): as it stands...
      {"\x83\x7c\x81\x5b\x83\x67.TXT", "\x83\x7c\x81\x5b\x83\x67.TXT"},
      {"\x9b\xff\xc2", "\x9b\xff\xc2"},
      // ...but a control's UTF-8 is escaped wherever it stands, one stray
      // byte before or after it or not.
      {"\xff\xc2\x9b" "2J", "\xff\\302\\233" "2J"},
      {"\xc2\x9b\xff", "\\302\\233\xff"},
      {"\x83\xe2\x80\xae\x83", "\x83\\342\\200\\256\x83"},
      {"\xe9\xe2\x81\xa9\xd8\x9c", "\xe9\\342\\201\\251\\330\\234"},
  };
  // Printable takes a C string, so no case holds a NUL byte.
  for (const auto& c : cases) EXPECT_EQ(Printable(c.name.c_str()), c.shown) << c.shown;
}

// Under POSIX rules only an absolute name or a ".." component is refused; backslashes, colons,
// device names and trailing dots are plain bytes there. "." and empty components pass, yet
// "a//../b" still holds a ".." component.
TEST(Output, PosixNamesStayInTheCurrentFolder) {
  for (const char* name : {"A", "a/b", "./x", "...", "a..b", "..x", "x..", "a/./b", "sub/",
                           "..\\x", "C:x", "AUX", "A.TXT.", "a\\b"})
    EXPECT_TRUE(IsSafeName(name, NameRules::kPosix, nullptr)) << name;
  for (const char* name : {"/", "/etc/x", "..", "../x", "a/..", "a/../b", "a//../b"})
    EXPECT_FALSE(IsSafeName(name, NameRules::kPosix, nullptr)) << name;
}

// The bytes read as ISO 8859-1, whose superscripts are code page 1252's.
TEST(Output, WindowsNamesStayInTheFolderAndOffDevices) {
  // Windows rules refuse drive prefixes, leading separators of either kind, ".." components and
  // stream colons. They also refuse a trailing dot or space on any component, device names with
  // any extension or trailing spaces, and COM or LPT with one digit or superscript digit. Reserved
  // characters, controls, "." and the empty name are refused too. A device name inside a longer
  // word, such as CONSOLE or COM10, passes.
  for (const char* name : {"A.TXT", "ZU.DAT", "a/b", "a\\b", "./x", ".\\x", "a..b", "..x", "CONSOLE",
                           "COM10", "LPT", "xNUL", "NULx.TXT", "AUXI", "COM\xB4", "CON_", "\xE9t\xE9.TXT",
                           "a\\.\\b", "A.TXT x"})
    EXPECT_TRUE(IsSafeName(name, NameRules::kWindows, ReadLatin1)) << name;
  for (const char* name :
       {"..\\EVIL", "\\EVIL", "/EVIL", "C:\\EVIL", "C:EVIL", "a\\..\\..\\E", "a/..", "..",
        "ZU.DAT:s", "A.TXT.", "A.TXT ", "...", "a\\b.\\c", "dir \\x", "AUX.TXT", "COM1",
        "LPT1.DAT", "NUL", "nul", "Con", "prn.x.y", "CONIN$", "conout$.txt", "COM0", "LPT9",
        "COM\xB9", "lpt\xB2.TXT", "COM\xB3", "NUL .TXT", "NUL  ", "dir\\AUX", "dir/com1.txt",
        "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\tb", "a\x1f", "sub\\", "A.TXT\\.",
        "B.TXT/.", "C.TXT/./.", ".", ""})
    EXPECT_FALSE(IsSafeName(name, NameRules::kWindows, ReadLatin1)) << name;
}

// Encodes each UTF-16 unit as one to three UTF-8 bytes, only to label failures. For U+00E9, 0xC0 |
// (0xE9 >> 6) gives C3 and 0x80 | (0xE9 & 0x3F) gives A9.
std::string Utf8(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The rules see the UTF-16 name alone, however it was spelled in bytes.
TEST(Output, WindowsRulesReadTheUtf16Name) {
  // Characters, not bytes, are judged here. Full-width letters never form a device name, while a
  // trailing dot or space is refused because Windows would write the name without it.
  const struct {
    std::u16string name;
    bool safe;
  } cases[] = {
      {u"\u30DD\u30FC\u30C8.TXT", true},        // ポート: its Shift-JIS bytes hold a "|"
      {u"\u30BD" u"CON", true},                 // ソCON: one plain name
      {u"\u56DB\u5B63.TXT", true},              // 四季
      {u"\u5104.TXT", true},                    // 億
      {u"\uFF3A\uFF35.DAT", true},              // ＺＵ: full-width letters are letters
      {u"\uFF23\uFF2F\uFF2E", true},            // ＣＯＮ is no device
      {u"COM\u00B9x", true},
      {u"\u00E9t\u00E9.TXT", true},
      {u"sub\\\u4E88.TXT", true},
      {u"\u4E88.", false},                      // 予. would be written as 予
      {u"\u4E88 ", false},
      {u"COM\u00B9", false},                    // whatever code page the ¹ came from
      {u"LPT\u00B2.TXT", false},
      {u"com\u00B3 .x", false},
      {u"sub\\AUX", false},
      {u"A.TXT\\.", false},
      {u"B.TXT/.", false},
      {u"C.TXT/./.", false},
      {u"x\\", false},
      {u"\u4E88\\..\\x", false},
      {u"\u4E88:s", false},
      {u"a\u001Fb", false},
      {u"a\u007Cb", false},
      {u"\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeWindowsName(c.name), c.safe) << Utf8(c.name);
}

// A device name is found in the last component of the new archive's path, after a drive colon or
// either separator. This holds even with a trailing colon, an extension, a space or a stream. A
// device name used as a folder, or one inside a longer name, does not count.
TEST(Output, NewArchiveNamesThatWindowsReadsAsDevices) {
  for (std::u16string path : {u"CON", u"CON:", u"NUL:", u"nul:x", u"COM1 .txt", u"C:LPT1",
                              u"sub\\aux.dat", u"x/COM\u00B9", u"LPT\u00B3:", u"con .txt:s"})
    EXPECT_TRUE(NamesWindowsDevice(path)) << Utf8(path);
  for (std::u16string path : {u"ZU2.DAT", u"CON\\ZU2.DAT", u"CONSOLE:", u"C:ZU2.DAT",
                              u"\uFF23\uFF2F\uFF2E", u"COM10", u"ZU2.DAT:s"})
    EXPECT_FALSE(NamesWindowsDevice(path)) << Utf8(path);
}

// Real code pages, through the C library's tables, which agree with
// Windows' on every byte used here.
bool ReadWith(const char* codePage, const char* name, std::u16string* wide) {
  // An unknown code page throws, so the test cannot pass without its table. A sequence the code
  // page cannot read, such as a trailing lead byte, makes iconv fail and the reader return false.
  iconv_t cd = iconv_open("UTF-16LE", codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(codePage);
  std::string in = name;
  std::string out(in.size() * 4 + 4, '\0');
  char* inp = in.data();
  char* outp = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  size_t done = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return false;
  wide->clear();
  // Each byte pair is one little-endian unit, so 2F 00 becomes u'/'.
  for (const char* p = out.data(); p < outp; p += 2)
    *wide += static_cast<char16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
  return true;
}
bool Read932(const char* name, std::u16string* wide) { return ReadWith("CP932", name, wide); }
bool Read936(const char* name, std::u16string* wide) { return ReadWith("CP936", name, wide); }
bool Read949(const char* name, std::u16string* wide) { return ReadWith("CP949", name, wide); }
bool Read950(const char* name, std::u16string* wide) { return ReadWith("CP950", name, wide); }

// The name is read through the code page before the rules apply, so a trail byte equal to '|' or
// '\' belongs to its character. A name the code page cannot read is refused.
TEST(Output, WindowsRulesOverCodePagesLookPastTrailBytes) {
  const struct {
    CodePageReader read;
    const char* name;
    bool safe;
  } cases[] = {
      {Read932, "\x83\x7C\x81\x5B\x83\x67.TXT", true},       // ポート, 7C trail byte
      {Read932, "\x83\x8C\x83\x7C\x81\x5B\x83\x67.TXT", true},  // レポート
      {Read932, "\x83\x5C" "CON", true},                     // ソCON, 5C trail byte
      {Read932, "\x97\x5C.", false},                         // 予.
      {Read932, "A\x83", false},                             // a lead byte last
      {Read932, "\x83/X", false},                            // a lead byte before "/"
      {Read950, "\xA5\x7C\xA9\x75.TXT", true},               // 四季
      {Read936, "\x83\x7C.TXT", true},                       // 億
      {Read936, "\x83", false},
      {Read949, "COM\xA9\xF6", false},                       // COM¹
      {Read949, "LPT\xA9\xF7.TXT", false},                   // LPT².TXT
      {Read949, "COM\xA9\xF6" "1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSafeName(c.name, NameRules::kWindows, c.read), c.safe) << Printable(c.name);
}

// The POSIX rules split at the byte 0x2F: sound only while no double-byte
// character of these code pages holds it.
TEST(Output, SlashIsNeverATrailByte) {
  // Every lead byte followed by '/' either fails to read or reads with '/' last, which shows '/'
  // is never taken as a trail byte.
  for (CodePageReader read : {Read932, Read936, Read949, Read950}) {
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      const char name[] = {static_cast<char>(lead), '/', '\0'};
      std::u16string wide;
      if (read(name, &wide)) {
        EXPECT_EQ(wide.back(), u'/') << lead;
      }
    }
  }
}

// The links are lnk to real, real/down to deep and FILE to real/FILE. Once the working folder is
// held, the process moves to /, so every look-up must go through the held folder. A link anywhere
// along the path, the last part included, gives kLink. A missing part or a file gives kNoFolder,
// and in missing/lnk the missing part is met first.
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
      // A held folder answers a look-up of ".", which shows its handle works; each one is released
      // after its case.
      EXPECT_NE(LookUp(held, ".", &id), Kind::kMissing) << c.relative;
      ReleaseFolder(&held);
    }
  }
  ReleaseFolder(&here);
}

}  // namespace
