#include "output/names.h"

#include <cstring>

bool IsSafeName(const char* name) {
  if (name[0] == '/') return false;
  for (const char* p = name; *p;) {
    size_t len = std::strcspn(p, "/");
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    p += len;
    if (*p == '/') ++p;
  }
  return true;
}

std::string Printable(const char* name) {
  std::string shown;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    unsigned char c = *p;
    if (c >= 0x20 && c != 0x7F) {
      shown += static_cast<char>(c);
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
      shown.append(octal, sizeof octal);
    }
  }
  return shown;
}
