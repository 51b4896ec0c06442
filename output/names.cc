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

namespace {

// Length of the UTF-8 sequence at p, or 0 where none starts: the name is
// then not UTF-8, and is shown as it stands.
size_t Utf8Length(const unsigned char* p) {
  size_t n = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3
           : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (n == 2 && p[0] < 0xC2) return 0;
  return n;
}

bool IsUtf8(const unsigned char* p) {
  for (size_t n; *p; p += n)
    if ((n = Utf8Length(p)) == 0) return false;
  return true;
}

// C1 controls (U+0080-U+009F) and the bidirectional overrides and isolates
// (U+202A-U+202E, U+2066-U+2069), which a terminal would act on.
bool IsHiddenControl(const unsigned char* p, size_t n) {
  if (n == 2) return p[0] == 0xC2 && p[1] <= 0x9F;
  if (n != 3 || p[0] != 0xE2) return false;
  return (p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) ||
         (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9);
}

void AppendOctal(std::string* shown, unsigned char c) {
  const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                        static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  shown->append(octal, sizeof octal);
}

}  // namespace

std::string Printable(const char* name) {
  std::string shown;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  bool utf8 = IsUtf8(p);
  while (*p) {
    unsigned char c = *p;
    size_t n = utf8 ? Utf8Length(p) : 1;
    if (n > 1) {
      if (IsHiddenControl(p, n)) {
        for (size_t i = 0; i < n; ++i) AppendOctal(&shown, p[i]);
      } else {
        shown.append(reinterpret_cast<const char*>(p), n);
      }
      p += n;
      continue;
    }
    ++p;
    if (c >= 0x20 && c != 0x7F)
      shown += static_cast<char>(c);
    else if (c == '\n')
      shown += "\\n";
    else if (c == '\t')
      shown += "\\t";
    else if (c == '\r')
      shown += "\\r";
    else
      AppendOctal(&shown, c);
  }
  return shown;
}
