/*
 * Lists damaged versions of one small sound archive, each with a name, a function that builds its
 * bytes and the output expected for it. Every damage starts from a fresh copy of the same
 * three-entry archive, so cases do not affect each other. The expected lines show the order the
 * tools check in: no Head line under four bytes, a table that does not fit before any name, and
 * within a record the name before the offset, records in table order.
 */
#include "tests/damaged_tables.h"

#include "archive/dat_format.h"

// Three entries of different lengths, so each record's offset differs; the expected lines show its
// head as 3.
const std::vector<TestEntry> kThree = {{"A", "aaaa"}, {"B", "bb"}, {"C", "cccccc"}};

namespace {

// Builds a fresh archive on each call, so each case edits its own copy.
std::string Sound() { return MakeDat(kThree); }
std::string Cut(size_t n) { return Sound().substr(0, n); }

}  // namespace

const std::vector<Damage>& DamagedTables() {
  // Built on first call and kept, so the returned reference stays valid.
  static const std::vector<Damage> damages = {
      {"empty file", [] { return std::string(); }, "Table has no end.\n"},
      {"shorter than Head", [] { return Cut(3); }, "Table has no end.\n"},
      {"Head alone", [] { return Cut(4); }, "Head:3\nTable has no end.\n"},
      {"cut inside a record", [] { return Cut(RecordPosition(1) + 6); }, "Head:3\nTable has no end.\n"},
      {"cut inside the terminator",
       [] { return Cut(RecordPosition(3) + kRecordSize - 1); }, "Head:3\nTable has no end.\n"},
      {"no terminator before the end",
       [] {
         std::string d = Sound();
         // The terminator's name no longer starts with NUL, so it reads as an entry, and the cut
         // at the table end leaves no room for a further record.
         FillName(&d, 3, 'z');
         return d.substr(0, TableEnd(4));
       },
       "Head:3\nTable has no end.\n"},
      {"name without NUL",
       [] {
         std::string d = Sound();
         FillName(&d, 1, 'N');
         return d;
       },
       "Head:3\nBad name in record 1.\n"},
      {"first offset inside the table",
       [] {
         std::string d = Sound();
         // One byte short of the four-record table end, so data would start inside the table.
         SetOffset(&d, 0, TableEnd(4) - 1);
         return d;
       },
       "Head:3\nBad offset in record 0.\n"},
      {"negative offset",
       [] {
         std::string d = Sound();
         SetOffset(&d, 1, -1);
         return d;
       },
       "Head:3\nBad offset in record 1.\n"},
      {"decreasing offset",
       [] {
         std::string d = Sound();
         SetOffset(&d, 2, GetOffset(d, 1) - 1);
         return d;
       },
       "Head:3\nBad offset in record 2.\n"},
      {"terminator past the end",
       [] {
         std::string d = Sound();
         SetOffset(&d, 3, static_cast<int32_t>(d.size()) + 1);
         return d;
       },
       "Head:3\nBad offset in record 3.\n"},
      {"entry past the end",
       [] {
         std::string d = Sound();
         // Both offsets are above the file size; the report names record 2, the first to go past
         // it.
         SetOffset(&d, 2, 0x7FFFFFFF);
         SetOffset(&d, 3, 0x7FFFFFFF);
         return d;
       },
       "Head:3\nBad offset in record 2.\n"},
      {"file cut inside the data",
       [] { return Cut(Sound().size() - 1); }, "Head:3\nBad offset in record 3.\n"},
      {"name checked before offset",
       [] {
         std::string d = Sound();
         FillName(&d, 1, 'N');
         SetOffset(&d, 1, -5);
         return d;
       },
       "Head:3\nBad name in record 1.\n"},
      {"first failure in table order",
       [] {
         std::string d = Sound();
         // Offset 0 in record 0 fails before record 1's name is looked at.
         SetOffset(&d, 0, 0);
         FillName(&d, 1, 'N');
         return d;
       },
       "Head:3\nBad offset in record 0.\n"},
  };
  return damages;
}
