// Entry names: which may be written, and how a name or path is shown.

#ifndef OUTPUT_NAMES_H_
#define OUTPUT_NAMES_H_

#include <string>
#include <string_view>

enum class NameRules {
  // Refused: an absolute name, a ".." component.
  kPosix,
  // "/" and "\" both separate folders. Refused: a separator first, any ":"
  // (drives, streams), a ".." part, a part other than "." that ends in "."
  // or " " (Windows drops those), bytes below 0x20 and < > " | ? *, and a
  // device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 with the superscript
  // digits 1-3 of code page 1252, CONIN$, CONOUT$) as any part, whatever its
  // case and whatever follows a first "." and trailing spaces.
  kWindows,
};

// False for a name that may write outside the current directory, or onto
// something other than a file of that name, under rules.
bool IsSafeName(const char* name, NameRules rules);

// True for a part of a path that Windows reads as a device: CON, PRN, AUX,
// NUL, COM0-9, LPT0-9 (also with the superscript digits 1-3 of code page
// 1252), CONIN$, CONOUT$, whatever its case and whatever follows a first "."
// and trailing spaces.
bool IsWindowsDeviceName(std::string_view part);

// name as a console line may show it: a newline, tab and carriage return as
// \n, \t and \r, every other byte below 0x20 and 0x7F as a backslash and
// three octal digits; in a name that is UTF-8, the bytes of a C1 control or
// a bidirectional override or isolate the same way; everything else as it
// stands (Shift-JIS, code page 437, Latin-1 names).
std::string Printable(const char* name);

#endif  // OUTPUT_NAMES_H_
