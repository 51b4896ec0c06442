/*
 * Judges whether an entry name may be written under POSIX or Windows rules, builds keys under
 * which two spellings reach one file, and turns names into text a console may show. The POSIX
 * checks look at bytes split at "/". The Windows checks look at UTF-16 from a CodePageReader,
 * split at either separator and, for devices, also at colons. WindowsNameKey upper-cases through a
 * table of shifted runs, a table of alternating pairs and a few single cases. Printable walks the
 * name one UTF-8 sequence or stray byte at a time.
 */
#include "output/names.h"

#include <algorithm>
#include <string_view>

namespace {

bool IsSafePosixName(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  // The bound start <= size visits the part after a trailing slash as well. Empty parts pass, so
  // "a//b" is safe and "a/../b" is not.
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// b is upper case ASCII.
bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != b[i]) return false;
  return true;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

bool IsSafeWindowsPart(std::u16string_view part, bool last) {
  // Empty and "." parts pass only in the middle: "a/./b" is safe, while "a/" and "a/." are not.
  if (part.empty() || part == u".") return !last;
  if (part == u".." || part.back() == u'.' || part.back() == u' ') return false;
  return !IsWindowsDeviceName(part);
}

}  // namespace

bool IsWindowsDeviceName(std::u16string_view part) {
  // The base ends at the first "." and loses trailing spaces, so "nul.tar.gz" gives "nul", which
  // matches NUL.
  std::u16string_view base = part.substr(0, part.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (SameIgnoringCase(base, device)) return true;
  // COM and LPT take exactly one more character, so "COM10" is not a device.
  if (base.size() != 4) return false;
  std::u16string_view digit = u"0123456789\u00B9\u00B2\u00B3";
  return (SameIgnoringCase(base.substr(0, 3), u"COM") ||
          SameIgnoringCase(base.substr(0, 3), u"LPT")) &&
         digit.find(base[3]) != std::u16string_view::npos;
}

bool NamesWindowsDevice(std::u16string_view path) {
  size_t slash = path.find_last_of(u"/\\");
  std::u16string_view last = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  // Each piece between colons: a drive before, a stream after, or nothing.
  for (size_t start = 0; start <= last.size();) {
    // "nul:x" splits into "nul" and "x", and the first piece is a device.
    size_t end = std::min(last.find(u':', start), last.size());
    if (IsWindowsDeviceName(last.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool IsSafeWindowsName(std::u16string_view name) {
  if (name.empty() || IsSeparator(name[0])) return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u":<>\"|?*").find(c) != std::u16string_view::npos)
      return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find_first_of(u"/\\", start), name.size());
    if (!IsSafeWindowsPart(name.substr(start, end - start), end == name.size())) return false;
    start = end + 1;
  }
  return true;
}

bool IsSafeName(const char* name, NameRules rules, CodePageReader read) {
  if (rules == NameRules::kPosix) return IsSafePosixName(name);
  std::u16string wide;
  // read is called only under Windows rules, and bytes it cannot read refuse the name.
  return read(name, &wide) && IsSafeWindowsName(wide);
}

namespace {

// Pairs of letters in which the upper case comes first (even) or second
// (odd) from first to last.
struct CasePairs {
  char16_t first, last;
  bool upperEven;
};

// With upperEven true, first is upper case and first+1 maps down to it.
const CasePairs kCasePairs[] = {
    {0x0100, 0x012F, true},  {0x0132, 0x0137, true},  {0x0139, 0x0148, false},
    {0x014A, 0x0177, true},  {0x0179, 0x017E, false}, {0x0460, 0x0481, true},
    {0x048A, 0x04BF, true},  {0x04C1, 0x04CE, false}, {0x04D0, 0x052F, true},
    {0x1E00, 0x1E95, true},  {0x1EA0, 0x1EFF, true},
};

// Runs of lower-case letters whose upper case lies a fixed distance below.
struct CaseShift {
  char16_t first, last;
  char16_t down;
};

// Runs are tried before pairs. The first run, u'a' to u'z' with down 32, maps 'q' to 'Q'.
const CaseShift kCaseShifts[] = {
    {u'a', u'z', 32},   {0x00E0, 0x00F6, 32}, {0x00F8, 0x00FE, 32}, {0x03B1, 0x03C1, 32},
    {0x03C3, 0x03CB, 32}, {0x03AD, 0x03AF, 37}, {0x03CD, 0x03CE, 63}, {0x0430, 0x044F, 32},
    {0x0450, 0x045F, 80}, {0x0561, 0x0586, 48}, {0x2170, 0x217F, 16}, {0x24D0, 0x24E9, 26},
    {0xFF41, 0xFF5A, 32},
};

char16_t NtfsUpper(char16_t c) {
  // No table starts below u'a', so every earlier character is returned as it is, without a search.
  if (c < u'a') return c;
  for (const CaseShift& s : kCaseShifts)
    if (c >= s.first && c <= s.last) return static_cast<char16_t>(c - s.down);
  for (const CasePairs& p : kCasePairs)
    if (c >= p.first && c <= p.last) {
      // Trace with upperEven true: c = first + 3 is odd, so it is lower case and becomes first +
      // 2.
      bool even = (c - p.first) % 2 == 0;
      bool lower = p.upperEven ? !even : even;
      return lower ? static_cast<char16_t>(c - 1) : c;
    }
  // Single characters whose upper case is neither a fixed distance below nor the neighbour just
  // below.
  switch (c) {
    case 0x00FF: return 0x0178;
    case 0x03AC: return 0x0386;
    case 0x03C2: return 0x03A3;
    case 0x03CC: return 0x038C;
    case 0x04CF: return 0x04C0;
    default: return c;
  }
}

}  // namespace

std::u16string WindowsNameKey(std::u16string_view name) {
  std::u16string key;
  // Empty and "." parts are skipped, so "a//./b/" and "A/B" share one key.
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find_first_of(u"/\\", start), name.size());
    std::u16string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == u".") continue;
    if (!key.empty()) key += u'\\';
    for (char16_t c : part) key += NtfsUpper(c);
  }
  return key;
}

std::string PosixNameKey(std::string_view name) {
  std::string key;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

bool ReadLatin1(const char* name, std::u16string* wide) {
  wide->clear();
  // Each byte is read as unsigned, so 0xE9 becomes U+00E9 and not a negative value.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) *wide += *p;
  return true;
}

namespace {

// Length of the UTF-8 sequence at p, or 0 where none starts.
size_t Utf8Length(const unsigned char* p) {
  // A NUL fails the continuation test, so a sequence cut short by the terminator yields 0 and
  // nothing past it is read.
  size_t n = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3
           : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // Lead bytes 0xC0 and 0xC1 could only spell a character that fits in one byte, so they start
  // nothing.
  if (n == 2 && p[0] < 0xC2) return 0;
  return n;
}

// The controls a terminal acts on or reorders the line by: C1 controls
// (U+0080-U+009F), the Arabic letter mark U+061C, the marks U+200E and
// U+200F, the embeddings and overrides U+202A-U+202E and the isolates
// U+2066-U+2069.
bool IsHiddenControl(const unsigned char* p, size_t n) {
  if (n == 2) return (p[0] == 0xC2 && p[1] <= 0x9F) || (p[0] == 0xD8 && p[1] == 0x9C);
  if (n != 3 || p[0] != 0xE2) return false;
  return (p[1] == 0x80 && (p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xAA && p[2] <= 0xAE))) ||
         (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9);
}

void AppendOctal(std::string* shown, unsigned char c) {
  // Always three digits: 0x1B gives \033 and 0xFF gives \377.
  const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                        static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  shown->append(octal, sizeof octal);
}

}  // namespace

// Each UTF-8 sequence is judged wherever it stands, also in a name with
// bytes that are not UTF-8: one stray byte must not let a control through.
std::string Printable(const char* name) {
  std::string shown;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  while (*p) {
    size_t n = Utf8Length(p);
    // A lone byte, or one that starts no valid sequence, falls through, and the next byte is
    // judged afresh.
    if (n > 1) {
      if (IsHiddenControl(p, n)) {
        for (size_t i = 0; i < n; ++i) AppendOctal(&shown, p[i]);
      } else {
        shown.append(reinterpret_cast<const char*>(p), n);
      }
      p += n;
      continue;
    }
    unsigned char c = *p++;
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
