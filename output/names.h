// Entry names: which may be written, and how a name or path is shown.

#ifndef OUTPUT_NAMES_H_
#define OUTPUT_NAMES_H_

#include <string>

// False for a name that would write outside the current directory: an
// absolute one, or one with a ".." component.
bool IsSafeName(const char* name);

// name as a console line may show it: a newline, tab and carriage return as
// \n, \t and \r, every other byte below 0x20 and 0x7F as a backslash and
// three octal digits, everything else as it stands.
std::string Printable(const char* name);

#endif  // OUTPUT_NAMES_H_
