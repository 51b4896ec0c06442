// Entry names: which may be written, and how a name or path is shown.

#ifndef OUTPUT_NAMES_H_
#define OUTPUT_NAMES_H_

#include <string>
#include <string_view>

enum class NameRules {
  // Refused: an absolute name, a ".." part. The rules look at bytes: "/"
  // (0x2F) is never part of a double-byte character in the code pages our
  // archives come from (932, 936, 949, 950), so it always separates.
  kPosix,
  // The name as Windows reads it, in UTF-16: see IsSafeWindowsName.
  kWindows,
};

// Reads an entry's name bytes as the UTF-16 name that a code page makes of
// them. False when the bytes are not text in that code page.
using CodePageReader = bool (*)(const char* name, std::u16string* wide);

// False for a name that may write outside the current folder, or onto
// something other than a file of that name, under rules. kPosix rules look
// at the bytes; kWindows rules at the name read reads them as, never at the
// bytes themselves (read is unused for kPosix).
bool IsSafeName(const char* name, NameRules rules, CodePageReader read);

// The Windows rules. "/" and "\" both separate folders. Refused: an empty
// name, a separator first, a control character, ":" (drives, streams) and
// < > " | ? *, a ".." part, a part other than "." that ends in "." or " "
// (Windows drops those), a last part that is "." or empty (a folder), and a
// part that is a device name (IsWindowsDeviceName).
bool IsSafeWindowsName(std::u16string_view name);

// True for a part of a path that Windows reads as a device: CON, PRN, AUX,
// NUL, COM0-9, LPT0-9 (also with the superscript digits U+00B9, U+00B2 and
// U+00B3, whichever code page they came from), CONIN$, CONOUT$, whatever
// its case and whatever follows a first "." and trailing spaces.
bool IsWindowsDeviceName(std::u16string_view part);

// True for a path whose last part Windows reads as a device, with or without
// a drive, a colon or a stream after it: "CON:", "nul:x", "C:LPT1",
// "COM1 .txt".
bool NamesWindowsDevice(std::u16string_view path);

// The spelling under which Windows compares a name in IsSafeWindowsName's
// rules: "\\" for either separator, no empty or "." parts, and each
// character upper-cased as NTFS compares names (one character for one, as
// Unicode's simple upper-case mapping gives it: Latin, Greek, Cyrillic,
// Armenian, full-width and Roman-numeral letters). Two names of one key
// reach one file in any folder; a short-name alias cannot be told from its
// spelling, and needs the folder.
std::u16string WindowsNameKey(std::u16string_view name);

// The same for a POSIX name: "/" separates, no empty or "." parts; bytes
// compare as they stand.
std::string PosixNameKey(std::string_view name);

// Reads bytes as code page 1252's neighbour ISO 8859-1: every byte is the
// character of the same number. Always true.
bool ReadLatin1(const char* name, std::u16string* wide);

// name as a console line may show it: a newline, tab and carriage return as
// \n, \t and \r, every other byte below 0x20 and 0x7F as a backslash and
// three octal digits; the bytes of each UTF-8 sequence of a C1 control or a
// bidirectional control the same way, wherever it stands; everything else,
// bytes that form no UTF-8 among them, as it stands (Shift-JIS, code page
// 437, Latin-1 names).
std::string Printable(const char* name);

#endif  // OUTPUT_NAMES_H_
