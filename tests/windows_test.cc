// The Windows build under wine: names that Windows reads as another place,
// a device or a stream, the archive under Windows spellings, bytes from 0x80
// up, and console lines in CR LF.

#include <gtest/gtest.h>

#include <glob.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

RunResult Zuget(const std::string& dir, const std::vector<std::string>& args) {
  return RunTool(dir, ZUGET_PATH, args);
}

// Another Windows program that keeps a file open, with or without letting
// others delete and rename it, for as long as the object lives.
class Holder {
 public:
  Holder(const std::string& dir, const std::string& file, bool shareDelete,
         const std::vector<std::string>& more = {})
      : Holder(dir, file, shareDelete ? "shared" : "private", more) {}
  Holder(const std::string& dir, const std::string& file, const char* mode,
         const std::vector<std::string>& more = {}) {
    setenv("WINEPREFIX", ZU_WINEPREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    std::string command = "cd '" + dir + "' && exec " ZU_WINE " " HOLD_PATH " '" + file + "' " +
                          mode + " '" + stop_ / "STOP" + "'";
    for (const std::string& other : more) command += " '" + other + "'";
    // wine now and then ends a program at once while it starts, with a
    // busy machine; the holder is started again, a few times at most.
    for (int attempt = 0; attempt < 3 && !held_; ++attempt) {
      if (pipe_) pclose(pipe_);
      pipe_ = popen(command.c_str(), "r");
      char line[16] = "";
      held_ = pipe_ && std::fgets(line, sizeof line, pipe_) &&
              std::string(line).rfind("held", 0) == 0;
    }
  }
  ~Holder() {
    WriteFile(stop_ / "STOP", "");
    if (pipe_) pclose(pipe_);
  }
  bool held() const { return held_; }

 private:
  ScratchDir stop_;
  std::FILE* pipe_ = nullptr;
  bool held_ = false;
};

// The short name Windows gives a long file name in dir, empty if none.
std::string ShortName(const std::string& dir, const std::string& longName) {
  RunResult r = RunTool(dir, "cmd", {"/c", "dir", "/x"});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.rfind(" " + longName);
    if (at == std::string::npos || at + 1 + longName.size() != line.size()) continue;
    // The short name stands in a padded column before the long one.
    size_t end = line.find_last_not_of(' ', at);
    size_t start = end == std::string::npos ? end : line.rfind(' ', end);
    if (start == std::string::npos) return "";
    std::string alias = line.substr(start + 1, end - start);
    return alias.find('~') == std::string::npos ? "" : alias;
  }
  return "";
}

TEST(Windows, HostileNamesWriteNothingOutsideTheFolderNorToADevice) {
  ScratchDir outer;
  const std::string dir = outer / "work";
  fs::create_directories(dir + "/a");
  const char* const hostile[] = {"..\\EVIL1",  "\\EVIL2",  "C:\\EVIL3", "a\\..\\..\\E4", "C:EVIL5",
                                 "/EVIL6",     "AUX.TXT",  "COM1",      "LPT1.DAT",     "NUL",
                                 "con",        "CONOUT$",  "COM\xB9",   "ZU.DAT:s",     "A.TXT.",
                                 "A.TXT ",     "a\\NUL.X", "a/b:c",     "q?",           "L\nF"};
  std::vector<TestEntry> entries;
  std::string expected = "File ZU.DAT Open.\nHead:15\n";
  for (const char* name : hostile) {
    entries.push_back({name, "bad"});
    std::string shown = name == std::string("L\nF") ? "L\\nF" : name;
    expected += "Unsafe name. : " + shown + "\n";
  }
  entries.push_back({"A.TXT", "good"});
  expected += "A.TXT done.\nFile ZU.DAT Close.\n";
  std::string dat = MakeDat(entries);
  WriteFile(dir + "/ZU.DAT", dat);

  RunResult r = Zuget(dir, {"ZU.DAT"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(outer.path()),
            (Files{{"work", "<dir>"}, {"work/a", "<dir>"}, {"work/ZU.DAT", dat}, {"work/A.TXT", "good"}}));
  for (const char* n : {"EVIL2", "EVIL3", "EVIL5", "EVIL6"}) {
    EXPECT_FALSE(fs::exists(fs::path("/") / n)) << n;
    EXPECT_FALSE(fs::exists(fs::path(ZU_WINEPREFIX) / "drive_c" / n)) << n;
  }
}

// Windows reads one file under many names: another case, ".\", a drive.
TEST(Windows, TheArchiveUnderWindowsSpellingsIsNeverWritten) {
  ScratchDir dir;
  std::string dat = MakeDat({{"zu.dat", "1"}, {".\\ZU.DAT", "2"}, {"Zu.Dat", "3"}, {"OK", "ok"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out,
            "File ZU.DAT Open.\nHead:4\nSame file. : zu.dat\nSame file. : .\\ZU.DAT\n"
            "Same file. : Zu.Dat\nOK done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"OK", "ok"}}));

  WriteFile(dir / "OK", "new");
  std::string drive = "Z:" + dir.path() + "\\ZU.DAT";
  for (char& c : drive)
    if (c == '/') c = '\\';
  for (const std::string& spelling : {std::string("zu.dat"), std::string(".\\ZU.DAT"), drive,
                                      std::string("..\\") + fs::path(dir.path()).filename().string() + "\\zu.DAT",
                                      std::string("ok")}) {
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", spelling, "OK"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\nSame file. : " + spelling + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"OK", "new"}})) << spelling;
  }
}

// A newDatFile that Windows reads as a device or a stream of a file is
// refused before anything is written, as any output that is not a regular
// file is.
TEST(Windows, DevicesAndStreamsAreNoNewArchive) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "new");
  fs::create_directory(dir / "sub");
  for (std::string device : {"NUL", "nul.dat", "COM1", "con .txt", "sub\\AUX", "C:LPT1",
                             "ZU.NEW:s", "ZU.DAT::$DATA", "A::$DATA", "sub\\X:s:$DATA"}) {
    RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", device, "A"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nFile cannot open. : " + device + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A", "new"}, {"sub", "<dir>"}})) << device;
  }
}

// Bytes from 0x80 up are the ANSI code page's letters: such a file is
// created, replaced on a second run, and put back.
TEST(Windows, NamesWithLatin1Letters) {
  ScratchDir dir;
  const std::string name = "\xE9t\xE9.TXT";  // "été.TXT" in code page 1252
  std::string dat = MakeDat({{name, "summer"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  for (int run = 0; run < 2; ++run) {
    RunResult r = Zuget(dir.path(), {"ZU.DAT"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + name + " done.\nB done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    // wine keeps the name in UTF-8 on the Linux side.
    EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"\xC3\xA9t\xC3\xA9.TXT", "summer"}, {"B", "b"}}));
  }
  // Typed at a prompt, the name reaches zuput in the ANSI code page.
  WriteFile(dir / "\xC3\xA9t\xC3\xA9.TXT", "winter");
  WriteFile(dir / "NEW.DAT", "old");
  RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "\xC3\xA9t\xC3\xA9.TXT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + name + " done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{name, "winter"}, {"B", "b"}}));
}

// Windows answers to a file's short name as to its long one: an entry
// named like another file's short name would replace that file.
TEST(Windows, AnEntryNamedAsAnotherFilesShortNameLeavesThatFile) {
  ScratchDir dir;
  WriteFile(dir / "Important notes.txt", "mine");
  std::string alias = ShortName(dir.path(), "Important notes.txt");
  if (alias.empty()) GTEST_SKIP() << "this system gives no short names";
  std::string dat = MakeDat({{alias, "theirs"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nUnsafe name. : " + alias +
                       "\nB done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"Important notes.txt", "mine"}, {"B", "b"}}));

  // The long name in other letters is the same name, and is replaced.
  WriteFile(dir / "My notes", "mine");
  dat = MakeDat({{"MY NOTES", "new"}});
  WriteFile(dir / "ZU.DAT", dat);
  fs::remove(dir / "Important notes.txt");
  r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nMY NOTES done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  Files left = Snapshot(dir.path());
  ASSERT_EQ(left.size(), 3u);
  left.erase("ZU.DAT");
  left.erase("B");
  EXPECT_EQ(left.begin()->second, "new");
}

// The alias rule holds for every part: a folder part that is only the short
// name of a folder of another long name leads where the name does not say.
TEST(Windows, AnEntryThroughAFoldersShortNameLeavesThatFolder) {
  ScratchDir dir;
  fs::create_directories(dir / "x/My Games");
  fs::create_directory(dir / "My Games");
  WriteFile(dir / "My Games/A", "mine");
  WriteFile(dir / "x/My Games/A", "mine");
  std::string alias = ShortName(dir.path(), "My Games");
  if (alias.empty()) GTEST_SKIP() << "this system gives no short names";
  ASSERT_EQ(ShortName(dir / "x", "My Games"), alias);
  ASSERT_LE(alias.size(), 8u);
  std::string dat = MakeDat({{alias + "\\A", "theirs"},
                             {alias + "/B", "theirs"},
                             {"x/" + alias + "\\A", "theirs"},
                             {"MY GAMES\\D", "d"}});
  WriteFile(dir / "ZU.DAT", dat);
  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:4\nUnsafe name. : " + alias + "\\A\nUnsafe name. : " +
                       alias + "/B\nUnsafe name. : x/" + alias +
                       "\\A\nMY GAMES\\D done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                         {"My Games", "<dir>"},
                                         {"My Games/A", "mine"},
                                         {"My Games/D", "d"},
                                         {"x", "<dir>"},
                                         {"x/My Games", "<dir>"},
                                         {"x/My Games/A", "mine"}}));
}

// The attributes of each file in dir as attrib shows them ("A   H"), by name.
Files Attributes(const std::string& dir) {
  RunResult r = RunTool(dir, "cmd", {"/c", "attrib"});
  Files shown;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t slash = line.rfind('\\');
    if (slash == std::string::npos || line.size() < 12) continue;
    std::string flags = line.substr(0, 12);
    flags.erase(flags.find_last_not_of(' ') + 1);
    shown[line.substr(slash + 1)] = flags;
  }
  return shown;
}

// A file replaced by zuget or zuput keeps its hidden and system
// attributes, which a rename of the new file over it would drop.
TEST(Windows, AReplacedFileKeepsItsAttributes) {
  ScratchDir dir;
  std::string dat = MakeDat({{"H.TXT", "new h"}, {"S.TXT", "new s"}, {"P.TXT", "new p"}});
  WriteFile(dir / "ZU.DAT", dat);
  for (const char* name : {"H.TXT", "S.TXT", "P.TXT", "NEW.DAT"}) WriteFile(dir / name, "mine");
  RunTool(dir.path(), "cmd",
          {"/c", "attrib +h H.TXT & attrib +h S.TXT & attrib +s S.TXT & attrib +h NEW.DAT"});
  Files before = Attributes(dir.path());
  ASSERT_EQ(before["H.TXT"], "A   H");
  ASSERT_EQ(before["S.TXT"], "AS  H");

  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nH.TXT done.\nS.TXT done.\nP.TXT done.\n"
                   "File ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "P.TXT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nP.TXT done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat},
                                         {"H.TXT", "new h"},
                                         {"S.TXT", "new s"},
                                         {"P.TXT", "new p"},
                                         {"NEW.DAT", dat}}));
  Files after = Attributes(dir.path());
  EXPECT_EQ(after["H.TXT"], "A   H");
  EXPECT_EQ(after["S.TXT"], "AS  H");
  EXPECT_EQ(after["P.TXT"], "A");
  EXPECT_EQ(after["NEW.DAT"], "A   H");
}

// A file that another program holds open is never lost: without delete
// sharing it cannot be replaced, and the run says so and fails; with it,
// it is replaced whole, or kept where the system refuses.
TEST(Windows, AFileHeldOpenByAnotherProgramIsKept) {
  for (bool shareDelete : {false, true}) {
    SCOPED_TRACE(shareDelete ? "shared" : "private");
    ScratchDir dir;
    std::string dat = MakeDat({{"A.TXT", "new"}, {"B", "b"}});
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / "A.TXT", "mine");
    {
      Holder holder(dir.path(), "A.TXT", shareDelete);
      ASSERT_TRUE(holder.held());
      RunResult r = Zuget(dir.path(), {"ZU.DAT"});
      Files left = Snapshot(dir.path());
      if (!shareDelete || left["A.TXT"] == "mine") {
        EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile cannot open. : A.TXT\nB done.\n"
                         "File ZU.DAT Close.\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(left, (Files{{"ZU.DAT", dat}, {"A.TXT", "mine"}, {"B", "b"}}));
      } else {
        EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nA.TXT done.\nB done.\nFile ZU.DAT Close.\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(left, (Files{{"ZU.DAT", dat}, {"A.TXT", "new"}, {"B", "b"}}));
      }
    }
    if (shareDelete) continue;
    WriteFile(dir / "NEW.DAT", "old");
    Holder holder(dir.path(), "NEW.DAT", false);
    ASSERT_TRUE(holder.held());
    RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "B"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nB done.\nFile cannot open. : NEW.DAT\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()),
              (Files{{"ZU.DAT", dat}, {"A.TXT", "mine"}, {"B", "b"}, {"NEW.DAT", "old"}}));
  }
}

// Files held for good are waited for once in a run, not once each: forty
// of them cost forty seconds before. The bound is far above one wait and
// far below forty.
TEST(Windows, HeldFilesAreWaitedForOncePerRun) {
  ScratchDir dir;
  std::vector<TestEntry> entries;
  std::vector<std::string> held;
  std::string expected = "File ZU.DAT Open.\nHead:29\n";  // 41 entries
  Files files;
  for (int i = 0; i < 40; ++i) {
    std::string name = "F" + std::to_string(i);
    entries.push_back({name, "new"});
    WriteFile(dir / name, "mine");
    files[name] = "mine";
    held.push_back(name);
    expected += "File cannot open. : " + name + "\n";
  }
  entries.push_back({"B", "b"});
  files["B"] = "b";
  expected += "B done.\nFile ZU.DAT Close.\n";
  std::string dat = MakeDat(entries);
  WriteFile(dir / "ZU.DAT", dat);
  files["ZU.DAT"] = dat;
  Holder holder(dir.path(), held[0], false, std::vector<std::string>(held.begin() + 1, held.end()));
  ASSERT_TRUE(holder.held());
  auto start = std::chrono::steady_clock::now();
  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()), files);
  EXPECT_LT(seconds, 15) << "waited for each held file";
}

// The archive is read only where nobody else may write it meanwhile: one
// that another program holds open to write is not read at all.
TEST(Windows, AnArchiveAnotherProgramWritesIsNotRead) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "mine");
  Holder holder(dir.path(), "ZU.DAT", "writing");
  ASSERT_TRUE(holder.held());
  for (const char* tool : {ZUGET_PATH, ZULIST_PATH}) {
    RunResult r = RunTool(dir.path(), tool, {"ZU.DAT"});
    EXPECT_EQ(r.out, "File Not Found.\n") << tool;
    EXPECT_EQ(r.status, 255) << tool;
  }
  RunResult r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "A"});
  EXPECT_EQ(r.out, "File Not Found.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A", "mine"}}));
}

// A read-only file is not replaced, as opening it to write would fail; the
// temporary file never takes the attribute, so it is always removed.
TEST(Windows, ReadOnlyFilesAreKept) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A.TXT", "new"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A.TXT", "mine");
  WriteFile(dir / "NEW.DAT", "old");
  ASSERT_EQ(chmod((dir / "A.TXT").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir / "NEW.DAT").c_str(), 0444), 0);
  RunResult r = Zuget(dir.path(), {"ZU.DAT"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile cannot open. : A.TXT\nB done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 255);
  for (int run = 0; run < 2; ++run) {
    r = RunTool(dir.path(), ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "B"});
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nB done.\nFile cannot open. : NEW.DAT\n");
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"A.TXT", "mine"}, {"B", "b"}, {"NEW.DAT", "old"}}));
}

// Ctrl-C typed at the console while zuput writes: the temporary file is
// removed, the old archive stays, and the run does not end as a success.
// wine delivers ^C typed on a terminal to the console program on it.
TEST(Windows, CtrlCLeavesTheOldArchiveAndNoTemporaryFile) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}, {"BIG", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "BIG", std::string(256 << 20, 'x'));
  setenv("WINEPREFIX", ZU_WINEPREFIX, 1);
  setenv("WINEDEBUG", "-all", 1);
  int interrupted = 0;
  for (int run = 0; run < 3 && interrupted == 0; ++run) {
    WriteFile(dir / "NEW.DAT", "old");
    int terminal;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.path().c_str()) == 0)
        execl(ZU_WINE, ZU_WINE, ZUPUT_PATH, "ZU.DAT", "NEW.DAT", "BIG", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Drains the terminal, so that the tool never waits to print. wineserver
    // may keep the terminal open after the tool ends: the drain stops when
    // told.
    std::atomic<bool> ended{false};
    std::thread drain([terminal, &ended] {
      char buf[4096];
      pollfd p = {terminal, POLLIN, 0};
      while (!ended)
        if (poll(&p, 1, 50) > 0 && read(terminal, buf, sizeof buf) <= 0) break;
    });
    const std::string pattern = dir / ".zuput-*";
    auto temporaryFileThere = [&] {
      glob_t found;
      bool seen = glob(pattern.c_str(), GLOB_PERIOD, nullptr, &found) == 0;
      globfree(&found);
      return seen;
    };
    for (int waited = 0; waited < 20000 && !temporaryFileThere(); ++waited) usleep(1000);
    ASSERT_EQ(write(terminal, "\x03", 1), 1);
    // Now and then wine itself does not finish ending a process that ends
    // itself from its console thread; whatever the tool did by then stands.
    int status = 0;
    bool exited = false;
    for (int waited = 0; waited < 300 && !exited; ++waited) {
      exited = waitpid(pid, &status, WNOHANG) == pid;
      if (!exited) usleep(100000);
    }
    if (!exited) {
      std::printf("wine did not end the tool within 30 s of ^C; killed\n");
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // wineserver closes the tool's handles, and so removes a file marked
      // for deletion, soon after.
      for (int waited = 0; waited < 50 && temporaryFileThere(); ++waited) usleep(100000);
    }
    ended = true;
    drain.join();
    close(terminal);
    Files left = Snapshot(dir.path());
    std::string now = left["NEW.DAT"];
    left.erase("NEW.DAT");
    EXPECT_EQ(left.size(), 2u) << "a temporary file is left";
    // A run that ended well has replaced the archive; one that ^C ended
    // left the old one, or the whole new one where ^C came after the rename.
    bool whole = now.size() == dat.size() - 1 + (256u << 20);
    if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(whole) << now.size() << " bytes";
    } else {
      EXPECT_TRUE(now == "old" || whole) << now.size() << " bytes";
    }
    interrupted += now == "old";
  }
  EXPECT_GT(interrupted, 0) << "no ^C came while the archive was written";
}

// Paths past MAX_PATH (260): an archive and a new archive 300 characters
// deep. wine cannot start a program in a folder that deep, so entry folders
// that long are not tried.
TEST(Windows, PathsLongerThanMaxPath) {
  ScratchDir dir;
  std::string deep;
  for (char c : std::string("abcde")) deep += std::string(deep.empty() ? "" : "\\") + std::string(58, c);
  std::string linuxDeep = deep;
  for (char& c : linuxDeep)
    if (c == '\\') c = '/';
  fs::create_directories(dir / linuxDeep);
  std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  WriteFile(dir / linuxDeep + "/ZU.DAT", dat);
  WriteFile(dir / "A", "new a");
  const std::string archive = deep + "\\ZU.DAT", newArchive = deep + "\\NEW.DAT";
  ASSERT_GT(archive.size(), 300u);
  RunResult r = RunTool(dir.path(), ZULIST_PATH, {archive});
  EXPECT_EQ(r.out, "File " + archive + " Open.\nHead:2\n        55          1 A\n        56          1 B\n"
                   "2 entries, 2 bytes.\nFile " + archive + " Close.\n");
  for (int run = 0; run < 2; ++run) {  // a new file, then one replaced
    r = RunTool(dir.path(), ZUPUT_PATH, {archive, newArchive, "A"});
    EXPECT_EQ(r.out, "File " + archive + " Open.\nHead:2\nA done.\nFile " + archive + " Close.\n");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(Snapshot(dir.path()).size(), 8u);
  EXPECT_EQ(ReadFile(dir / linuxDeep + "/NEW.DAT"), MakeDat({{"A", "new a"}, {"B", "b"}}));
}

// Runs command with sh in dir on a terminal of its own, which wine makes
// the tool's console, and returns what the terminal showed with its
// control sequences taken out; wine draws a space as a cursor move, so
// spaces are gone too.
std::string OnConsole(const std::string& dir, const std::string& command) {
  setenv("WINEPREFIX", ZU_WINEPREFIX, 1);
  setenv("WINEDEBUG", "-all", 1);
  int terminal;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    if (chdir(dir.c_str()) == 0) execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buf[4096];
  pollfd p = {terminal, POLLIN, 0};
  bool exited = false;
  for (int idle = 0; idle < 300 && !(exited && idle > 5);) {
    ssize_t n = poll(&p, 1, 100) > 0 ? read(terminal, buf, sizeof buf) : 0;
    if (n > 0) {
      shown.append(buf, n);
      idle = 0;
    } else {
      ++idle;
    }
    if (!exited) exited = waitpid(pid, nullptr, WNOHANG) == pid;
    if (n < 0) break;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(terminal);
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
      i += 2;
      while (i < shown.size() && !(shown[i] >= 0x40 && shown[i] <= 0x7E)) ++i;
    } else if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == ']') {
      while (i < shown.size() && shown[i] != '\a') ++i;
    } else if (shown[i] != ' ' && shown[i] != '\r') {
      text += shown[i];
    }
  }
  return text;
}

// On a console, names and typed paths show as the characters they are,
// whatever the console's code page (437 under wine, the ANSI one 1252);
// redirected from there, both are in the ANSI code page.
TEST(Windows, ConsoleLinesInOneEncoding) {
  ScratchDir dir;
  const std::string archive = "\xC3\xA9t\xC3\xA9.DAT";  // été.DAT, as Linux names it
  std::string dat = MakeDat({{"\xE9.TXT", "e"}});     // é.TXT in code page 1252
  WriteFile(dir / archive, dat);
  const std::string run = std::string("exec ") + ZU_WINE + " " + ZUGET_PATH + " '" + archive + "'";
  std::string shown = OnConsole(dir.path(), run);
  EXPECT_NE(shown.find("File" + archive + "Open.\nHead:1\n\xC3\xA9.TXTdone.\nFile" + archive + "Close."),
            std::string::npos) << shown;

  OnConsole(dir.path(), run + " > OUT.TXT");
  EXPECT_EQ(ReadFile(dir / "OUT.TXT"), "File \xE9t\xE9.DAT Open.\r\nHead:1\r\n\xE9.TXT done.\r\n"
                                       "File \xE9t\xE9.DAT Close.\r\n");
}

// mkdat names each entry after the last part of its path, "\\" included.
TEST(Windows, MkdatSplitsPathsAtEitherSeparator) {
  ScratchDir dir;
  fs::create_directories(dir / "in/deep");
  WriteFile(dir / "in/A.TXT", "a");
  WriteFile(dir / "in/deep/B.TXT", "b");
  RunResult r = RunTool(dir.path(), MKDAT_PATH, {"OUT.DAT", "in\\A.TXT", "in/deep\\B.TXT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "OUT.DAT"), MakeDat({{"A.TXT", "a"}, {"B.TXT", "b"}}));
}

}  // namespace
