#include "output/names.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

bool IsSafePosixName(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

}  // namespace

bool IsWindowsDeviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (SameIgnoringCase(base, device)) return true;
  if (base.size() != 4) return false;
  std::string_view digit = "0123456789\xB9\xB2\xB3";
  return (SameIgnoringCase(base.substr(0, 3), "COM") || SameIgnoringCase(base.substr(0, 3), "LPT")) &&
         digit.find(base[3]) != std::string_view::npos;
}

namespace {

bool IsSafeWindowsPart(std::string_view part) {
  if (part.empty() || part == ".") return true;
  if (part == ".." || part.back() == '.' || part.back() == ' ') return false;
  return !IsWindowsDeviceName(part);
}

bool IsSafeWindowsName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::strchr(":<>\"|?*", c)) return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (!IsSafeWindowsPart(name.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsSafeName(const char* name, NameRules rules) {
  return rules == NameRules::kWindows ? IsSafeWindowsName(name) : IsSafePosixName(name);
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
