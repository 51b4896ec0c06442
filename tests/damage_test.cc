// Thousands of archives, damaged in the ways that matter, through the built
// zuget and zuput. Every run must end with status 0 or 255 and write nothing
// outside its folder; a damaged archive must leave no new file; a sound one
// must give exactly what a small model of the format here predicts.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/dat_format.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// What the format says an archive holds, worked out from its bytes alone.
struct Model {
  // True only when Read found the whole table, a NUL in every name field and offsets in order; the
  // tools are expected to refuse every archive left false.
  bool sound = false;
  uint32_t head = 0;
  std::vector<int64_t> offsets;  // every record's, the terminator's last
  std::vector<std::string> names;
};

// Reads four bytes at pos as little-endian, starting from the highest byte: bytes 01 02 00 00 give
// 0x0201, which is 513.
uint32_t U32(const std::string& s, size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// Walks 17-byte records from byte 4 (a 4-byte offset, then a 13-byte name field) until one whose
// name starts with NUL. A record that does not fit in full, or a name field with no NUL, leaves
// the model unsound.
Model Read(const std::string& dat) {
  Model m;
  if (dat.size() < 4) return m;
  m.head = U32(dat, 0);
  for (size_t pos = 4;; pos += 17) {
    if (pos + 17 > dat.size()) return m;
    // The cast through int32_t makes 0xFFFFFFFF read as -1, so the check below rejects it instead
    // of taking it as a large offset.
    m.offsets.push_back(static_cast<int32_t>(U32(dat, pos)));
    std::string field = dat.substr(pos + 4, 13);
    if (field[0] == '\0') break;
    if (field.find('\0') == std::string::npos) return m;
    m.names.push_back(field.c_str());
  }
  // No data may start inside the table: with two entries and the terminator, the first offset must
  // be at least 4 + 17 * 3 = 55.
  int64_t previous = 4 + 17 * static_cast<int64_t>(m.offsets.size());
  for (int64_t offset : m.offsets) {
    // The terminator's offset is checked too, but it need not equal the file size, so bytes after
    // the last entry are allowed.
    if (offset < previous || offset > static_cast<int64_t>(dat.size())) return m;
    previous = offset;
  }
  m.sound = true;
  return m;
}

// Entry i runs up to the next record's offset, so the terminator's offset ends the last entry;
// valid only for a sound model.
std::string Data(const std::string& dat, const Model& m, size_t i) {
  return dat.substr(m.offsets[i], m.offsets[i + 1] - m.offsets[i]);
}

// Names reaching here come from Read and are never empty. A leading "/" or any "/"-separated part
// equal to ".." is unsafe: "a/../../b" fails at its second part, and "x/.." at its last.
bool Unsafe(const std::string& name) {
  if (name[0] == '/') return true;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (name.substr(start, slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// How the tools show a name: control bytes escaped, the rest as it is.
std::string Shown(const std::string& name) {
  std::string shown;
  for (unsigned char c : name) {
    char octal[8];
    // Any other control byte becomes three octal digits: ESC (0x1B) is shown as \033 and 0x7F as
    // \177, while bytes from 0x80 up pass unchanged.
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    shown += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r"
             : c < 0x20 || c == 0x7F ? octal : std::string(1, static_cast<char>(c));
  }
  return shown;
}

// Names that climb out of the folder, are absolute, name the archive itself, need a folder, are
// only dots, or hold control bytes; each fits the 13-byte field with its NUL.
const char* const kHostile[] = {"../UP", "..",  "a/../../b", "/tmp/ZUHOST1", "./ZU.DAT", "ZU.DAT",
                                "sub/x", ".",   "...",       "A..B",         "x/..",     "/",
                                "L\nF",  "\x1b]0;t\a", "\x7f\x01"};

std::string RandomName(std::mt19937& rng) {
  if (rng() % 8 == 0) return kHostile[rng() % std::size(kHostile)];
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
  std::string name(1 + rng() % 12, 'A');
  for (char& c : name) c = kChars[rng() % (sizeof kChars - 1)];
  // Only kHostile may yield "." or "..", so these stay rare.
  if (name == "." || name == "..") name = "DOTS";
  return name;
}

std::string RandomArchive(std::mt19937& rng) {
  std::vector<TestEntry> entries(rng() % 6);
  for (TestEntry& e : entries) {
    e.name = RandomName(rng);
    // Copies the first entry's name about once in six, so some archives hold duplicate names.
    if (!entries.empty() && rng() % 6 == 0) e.name = entries[0].name;
    e.data.resize(rng() % 3 == 0 ? 0 : rng() % 200);
    for (char& c : e.data) c = static_cast<char>(rng());
  }
  TestLayout layout;
  if (rng() % 4 == 0) layout.gap.assign(rng() % 40, 'g');
  if (rng() % 4 == 0) layout.tail.assign(rng() % 40, 't');
  layout.namePad = static_cast<char>(rng() % 3 == 0 ? rng() : 0);
  std::string dat = MakeDat(entries, layout);

  // One more record than entries, for the terminator.
  int records = static_cast<int>(entries.size()) + 1;
  const int64_t size = static_cast<int64_t>(dat.size());
  // Offsets at the edges the checks must reject or just accept: negatives, the int32 extremes, the
  // file size and one past it, and the table end and one byte before it.
  const int64_t edges[] = {0, -1, INT32_MAX, INT32_MIN, size, size + 1, TableEnd(records),
                           TableEnd(records) - 1};
  const uint32_t heads[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  // About a third of archives are left undamaged, which keeps enough of them sound; see the bounds
  // at the end of the test.
  int damages = rng() % 3 == 0 ? 0 : 1 + rng() % 2;
  for (int d = 0; d < damages; ++d) {
    switch (rng() % 6) {
      case 0: dat.resize(rng() % (dat.size() + 1)); break;
      case 1:
        if (!dat.empty()) dat[rng() % dat.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 2:
        // Skipped once an earlier cut has shortened the file below its table, so no write lands
        // past the end.
        if (dat.size() >= static_cast<size_t>(TableEnd(records)))
          SetOffset(&dat, rng() % records, static_cast<int32_t>(edges[rng() % std::size(edges)]));
        break;
      case 3:
        if (dat.size() >= static_cast<size_t>(TableEnd(records)))
          FillName(&dat, rng() % records, static_cast<char>('A' + rng() % 26));
        break;
      case 4:
        if (dat.size() >= 4) SetHead(&dat, heads[rng() % std::size(heads)]);
        break;
      case 5:  // an early terminator
        if (records > 1 && dat.size() >= static_cast<size_t>(TableEnd(records)))
          dat[RecordPosition(rng() % (records - 1)) + 4] = '\0';
        break;
    }
  }
  return dat;
}

struct Expected {
  std::string out;
  Files files;
};

Expected Unpacked(const std::string& dat, const Model& m) {
  char head[32];
  // The tools print the head in uppercase hex without padding, whatever it holds.
  std::snprintf(head, sizeof head, "Head:%X\n", m.head);
  Expected e{"File ZU.DAT Open.\n" + std::string(head), {{"ZU.DAT", dat}}};
  for (size_t i = 0; i < m.names.size(); ++i) {
    const std::string& n = m.names[i];
    // The run's folder holds no folders: only "." and "" may lead to a file.
    std::string file = n.substr(n.rfind('/') + 1);
    bool inFolder = true;
    for (size_t start = 0, slash; (slash = n.find('/', start)) != std::string::npos; start = slash + 1)
      inFolder = inFolder && (slash == start || n.substr(start, slash - start) == ".");
    // The order of checks matters: "./ZU.DAT" is refused as the same file, while "sub/x", "." and
    // "A/" cannot be opened.
    if (Unsafe(n)) {
      e.out += "Unsafe name. : " + Shown(n) + "\n";
    } else if (inFolder && file == "ZU.DAT") {
      e.out += "Same file. : " + Shown(n) + "\n";
    } else if (!inFolder || file.empty() || file == ".") {
      e.out += "File cannot open. : " + Shown(n) + "\n";
    } else {
      // With duplicate names the later entry's data wins, as the later write replaces the file.
      e.files[file] = Data(dat, m, i);
      e.out += Shown(n) + " done.\n";
    }
  }
  e.out += "File ZU.DAT Close.\n";
  return e;
}

// Predicts zuput's output: every entry named name gets data, and each later offset moves by the
// size change. Replacing a 2-byte entry with 5 bytes adds 3 to every following offset, the
// terminator's included.
std::string Replaced(const std::string& dat, const Model& m, const std::string& name,
                     const std::string& data, int* done) {
  // The prefix keeps everything before the first entry's data; bytes after the terminator's offset
  // are not carried over. Sound models only.
  std::string prefix = dat.substr(0, m.offsets[0]), body;
  int64_t shift = 0;
  *done = 0;
  for (size_t i = 0; i < m.offsets.size(); ++i) {
    uint32_t moved = static_cast<uint32_t>(m.offsets[i] + shift);
    for (int b = 0; b < 4; ++b) prefix[4 + 17 * i + b] = static_cast<char>(moved >> (8 * b));
    // The terminator's offset is rewritten and then the loop stops, since it has no data.
    if (i == m.names.size()) break;
    if (m.names[i] == name) {
      body += data;
      shift += static_cast<int64_t>(data.size()) - (m.offsets[i + 1] - m.offsets[i]);
      // Counts every matching entry, so duplicates give several "done" lines.
      ++*done;
    } else {
      body += Data(dat, m, i);
    }
  }
  return prefix + body;
}

// Four shards of a fixed seed each, so that they can run side by side.
class Damage : public testing::TestWithParam<int> {};

TEST_P(Damage, GeneratedArchivesThroughBothTools) {
  // A fixed seed per shard keeps every round reproducible.
  std::mt19937 rng(20261211 + GetParam());
  ScratchDir outer;
  // The tools run in a subfolder, so anything left in outer after it is removed was written
  // outside it.
  const std::string dir = outer / "run";
  int sound = 0;
  for (int round = 0; round < 400; ++round) {
    std::string dat = RandomArchive(rng);
    Model m = Read(dat);
    sound += m.sound;
    SCOPED_TRACE("round " + std::to_string(round));

    fs::create_directory(dir);
    WriteFile(dir + "/ZU.DAT", dat);
    RunResult r = RunTool(dir, ZUGET_PATH, {"ZU.DAT"});
    if (m.sound) {
      Expected e = Unpacked(dat, m);
      EXPECT_EQ(r.out, e.out);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(Snapshot(dir), e.files);
    } else {
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_EQ(Snapshot(dir), (Files{{"ZU.DAT", dat}}));
    }
    EXPECT_EQ(r.err, "");
    fs::remove_all(dir);

    std::string change = !m.names.empty() && rng() % 4 ? m.names[rng() % m.names.size()] : "OTHER";
    // The changed file must sit as a plain file in the run folder and must not be the archive or
    // the output.
    if (change.find('/') != std::string::npos || change == "ZU.DAT" || change == "NEW.DAT" ||
        change == "." || change == "..")
      change = "OTHER";
    std::string data(rng() % 300, 'c');
    fs::create_directory(dir);
    WriteFile(dir + "/ZU.DAT", dat);
    WriteFile(dir + "/" + change, data);
    r = RunTool(dir, ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", change});
    // On an unsound archive NEW.DAT must not appear at all.
    Files left = {{"ZU.DAT", dat}, {change, data}};
    if (m.sound) {
      int done;
      left["NEW.DAT"] = Replaced(dat, m, change, data, &done);
      char head[32];
      std::snprintf(head, sizeof head, "Head:%X\n", m.head);
      std::string out = "File ZU.DAT Open.\n" + std::string(head);
      for (int i = 0; i < done; ++i) out += Shown(change) + " done.\n";
      EXPECT_EQ(r.out, out + "File ZU.DAT Close.\n");
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.status, 255) << r.out;
    }
    EXPECT_EQ(Snapshot(dir), left);
    EXPECT_EQ(r.err, "");
    fs::remove_all(dir);

    ASSERT_TRUE(fs::is_empty(outer.path())) << "a run wrote outside its folder";
    ASSERT_FALSE(fs::exists("/tmp/ZUHOST1")) << "a run wrote to an absolute name";
    // Stops at the first failing round, so one fault does not flood the log.
    if (HasFailure()) break;
  }
  // The damage must leave enough archives sound to test both sides.
  EXPECT_GT(sound, 80);
  // With 400 rounds, both bounds keep sound and damaged archives each a real share.
  EXPECT_LT(sound, 320);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Damage, testing::Range(0, 4));

}  // namespace
