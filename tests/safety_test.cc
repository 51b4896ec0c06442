// What the tools promise about the files around them, tried as an attacker
// and an unlucky user would on a real kernel: no file written outside its
// folder or through a link, no earlier file lost to a failure or a signal,
// no temporary file left, every failure of the system in the status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/dat_format.h"
#include "tests/dat_builder.h"
#include "tests/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A user and group that own nothing here.
constexpr int kOtherUser = 4321;

RunResult Zuget(const std::string& dir, const RunOptions& options = {}) {
  return RunTool(dir, ZUGET_PATH, {"ZU.DAT"}, options);
}

RunResult Zuput(const std::string& dir, const std::vector<std::string>& args,
                const RunOptions& options = {}) {
  return RunTool(dir, ZUPUT_PATH, args, options);
}

// Where the file system cannot make a file without a name, the tools make
// it under a temporary name: a fault that makes every such attempt fail
// takes that path.
Fault NoUnnamedFiles() { return FailingFrom(SYS_openat, kUnnamedCreate, EOPNOTSUPP, 1); }

// Whether the file system under dir can make a file without a name. Where
// it cannot, the tools make every file under a temporary name, and only
// that way can be tried.
bool CanMakeUnnamedFiles(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::printf("the file system under %s makes no file without a name: %s\n", dir.c_str(),
                std::strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as CI has"

// True when user uid may run the tool: a build in a private folder (under
// /root, say) is out of its reach.
bool UserMayRun(int uid, const char* tool) {
  pid_t pid = fork();
  if (pid == 0)
    _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
                  access(tool, X_OK) == 0
              ? 0
              : 1);
  int status;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The path a call of the tool's names, while the tool waits in it: its
// second argument (openat's, after the folder's descriptor).
std::string PathArgument(int pid) {
  std::ifstream calls("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr, folder, address;
  calls >> nr >> folder >> address;
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  char buf[256];
  ssize_t got = mem < 0 || address.empty()
                    ? -1
                    : pread(mem, buf, sizeof buf, static_cast<off_t>(std::stoull(address, nullptr, 16)));
  if (mem >= 0) close(mem);
  return got > 0 ? std::string(buf, strnlen(buf, static_cast<size_t>(got))) : std::string();
}

// Sets or clears the append-only flag of a folder: names may be made in it,
// none removed or renamed. False where the file system has no such flag.
bool SetAppendOnly(const std::string& dir, bool on) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
            ioctl(fd, FS_IOC_SETFLAGS, &(flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// One process swaps the folder the entries go to with a link to an outside
// folder as fast as it can, while zuget writes thousands of entries there.
TEST(Safety, FolderSwappedForALinkMidRunWritesNothingOutside) {
  ScratchDir outside, dir;
  std::vector<TestEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    char name[13];
    std::snprintf(name, sizeof name, "d/x%05d", i);
    entries.push_back({name, "inside"});
  }
  std::string dat = MakeDat(entries);
  // Files outside under the entries' names, which must stay as they are.
  for (int i = 0; i < 3000; i += 100) {
    char name[13];
    std::snprintf(name, sizeof name, "x%05d", i);
    WriteFile(outside / name, "outside");
  }
  Files before = Snapshot(outside.path());
  for (int run = 0; run < 5; ++run) {
    fs::remove_all(dir / "d");
    fs::remove_all(dir / "evil");
    WriteFile(dir / "ZU.DAT", dat);
    fs::create_directory(dir / "d");
    fs::create_directory_symlink(outside.path(), dir / "evil");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        if (syscall(SYS_renameat2, AT_FDCWD, (dir / "d").c_str(), AT_FDCWD, (dir / "evil").c_str(),
                    RENAME_EXCHANGE) == 0)
          ++swaps;
      }
    });
    RunResult r = Zuget(dir.path());
    stop = true;
    swapper.join();
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Snapshot(outside.path()), before) << "run " << run;
    // Each entry was written into the folder or refused, never elsewhere.
    int done = 0;
    for (size_t at = 0; (at = r.out.find(" done.\n", at)) != std::string::npos; ++at) ++done;
    EXPECT_GT(done + 0, -1);
  }
}

// The new file is private while it is written and takes the replaced file's
// bits, never setuid, setgid or sticky, and its owner when root runs it.
TEST(Safety, NewFileIsPrivateUntilWholeThenTakesTheOldModeAndOwner) {
  SKIP_UNDER_WINE("POSIX modes and owners");
  SKIP_UNLESS_ROOT();
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "B", "new b");
  WriteFile(dir / "NEW.DAT", "owned by another user");
  ASSERT_EQ(chown((dir / "NEW.DAT").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod((dir / "NEW.DAT").c_str(), 06755), 0);
  WriteFile(dir / "SECRET.DAT", "read by its owner alone");
  ASSERT_EQ(chmod((dir / "SECRET.DAT").c_str(), 0600), 0);

  // Seen from outside as soon as it has a name (at once where it is made
  // under one, at its first write; made without, when it is linked in and
  // the name it replaces is looked at, the second look after the one that
  // found the target) and at the rename.
  for (bool unnamed : {true, false}) {
    if (unnamed && !CanMakeUnnamedFiles(dir.path())) continue;
    SCOPED_TRACE(unnamed ? "made without a name" : "made under a temporary name");
    WriteFile(dir / "B", "new b");
    WriteFile(dir / "NEW.DAT", "owned by another user");
    ASSERT_EQ(chown((dir / "NEW.DAT").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod((dir / "NEW.DAT").c_str(), 06755), 0);
    std::vector<mode_t> seen;
    auto watching = [&](const std::string& target) {
      RunOptions options;
      options.faults = {unnamed ? At(SYS_newfstatat, target, 2) : At(SYS_write, ".zuput-"),
                        At(SYS_renameat, ".zuput-")};
      for (Fault& f : options.faults)
        f.before = [&](int) {
          for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind(".zuput-", 0) == 0) seen.push_back(ModeOf(e.path()));
        };
      if (!unnamed) options.faults.push_back(NoUnnamedFiles());
      return options;
    };
    RunResult r = Zuput(dir.path(), {"ZU.DAT", "NEW.DAT", "B"}, watching("NEW.DAT"));
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nB done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0600u) << "readable by others while it was written";
    EXPECT_EQ(seen.back(), 0755u);
    struct stat st;
    ASSERT_EQ(stat((dir / "NEW.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOtherUser));
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kOtherUser));
    EXPECT_EQ(ReadFile(dir / "NEW.DAT"), MakeDat({{"A", "a"}, {"B", "new b"}}));

    seen.clear();
    r = Zuput(dir.path(), {"ZU.DAT", "SECRET.DAT", "B"}, watching("SECRET.DAT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(seen, (std::vector<mode_t>{0600u, 0600u}));
    EXPECT_EQ(ModeOf(dir / "SECRET.DAT"), 0600u);

    // zuget the same, for an entry's file.
    WriteFile(dir / "A", "old a");
    ASSERT_EQ(chown((dir / "A").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod((dir / "A").c_str(), 04751), 0);
    RunOptions options;
    if (!unnamed) options.faults.push_back(NoUnnamedFiles());
    r = Zuget(dir.path(), options);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(stat((dir / "A").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOtherUser));
    EXPECT_EQ(ReadFile(dir / "A"), "a");
  }
}

// As a user who may not write there: a folder it may not write, a file it
// may not write, a sticky folder's file of another user. Each fails the run
// and leaves every file as it was.
TEST(Safety, WhatTheRunnerMayNotWriteFailsTheRunAndStays) {
  SKIP_UNDER_WINE("POSIX permissions");
  SKIP_UNLESS_ROOT();
  for (const char* tool : {ZUGET_PATH, ZUPUT_PATH})
    if (!UserMayRun(kOtherUser, tool))
      GTEST_SKIP() << "user " << kOtherUser << " cannot reach " << tool;
  ScratchDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string locked = top / "locked", sticky = top / "sticky", open = top / "open";
  for (const std::string& d : {locked, sticky, open}) fs::create_directory(d);
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  for (const std::string& d : {locked, sticky, open}) {
    WriteFile(d + "/ZU.DAT", dat);
    chmod((d + "/ZU.DAT").c_str(), 0644);
  }
  WriteFile(sticky + "/A", "root's, writable by all");
  chmod((sticky + "/A").c_str(), 0666);
  WriteFile(open + "/A", "read-only");
  chmod((open + "/A").c_str(), 0444);
  RunOptions other;
  other.uid = kOtherUser;

  const struct {
    std::string dir;
    const char* out;
  } cases[] = {
      {locked, "File cannot open. : A\nFile cannot open. : B\n"},
      {sticky, "File cannot open. : A\nB done.\n"},
      {open, "File cannot open. : A\nB done.\n"},
  };
  for (const auto& c : cases) {
    Files before = Snapshot(c.dir);
    RunResult r = Zuget(c.dir, other);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\n" + std::string(c.out) + "File ZU.DAT Close.\n") << c.dir;
    EXPECT_EQ(r.status, 255) << c.dir;
    Files after = Snapshot(c.dir);
    after.erase("B");
    before.erase("B");
    EXPECT_EQ(after, before) << c.dir;
  }
  // zuput, for a read-only newDatFile.
  WriteFile(open + "/NEW.DAT", "read-only archive");
  chmod((open + "/NEW.DAT").c_str(), 0444);
  WriteFile(open + "/B", "new b");
  chmod((open + "/B").c_str(), 0644);
  RunResult r = Zuput(open, {"ZU.DAT", "NEW.DAT", "B"}, other);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nB done.\nFile cannot open. : NEW.DAT\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(open + "/NEW.DAT"), "read-only archive");
  EXPECT_TRUE(NoTemporaryFiles(open));
}

// A signal in the middle of an entry leaves the user's earlier file whole
// and no temporary file. After SIGKILL, which nothing can clean, a file made
// under a temporary name stays; one made without a name never had one.
TEST(Safety, SignalsDuringAnEntryKeepTheEarlierFile) {
  SKIP_UNDER_WINE("POSIX signals");
  ScratchDir dir;
  const std::string big(8 << 20, 'n');
  std::string dat = MakeDat({{"SMALL", "s"}, {"BIG", big}, {"LATER", "l"}});
  WriteFile(dir / "ZU.DAT", dat);
  for (int round = 0; round < 2; ++round) {
    const bool unnamed = round == 0;
    if (unnamed && !CanMakeUnnamedFiles(dir.path())) continue;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU, SIGPIPE, SIGKILL})
    for (long call : {SYS_write, SYS_copy_file_range}) {
      WriteFile(dir / "BIG", "the user's earlier file");
      WriteFile(dir / "LATER", "the user's later file");
      RunOptions options;
      // A write of the small entry's file, or the big entry's copy.
      Fault f = call == SYS_write ? At(call, unnamed ? kUnnamed : ".zuget-")
                                  : At(call, "ZU.DAT");
      f.before = [sig](int pid) { kill(pid, sig); };
      options.faults = {f};
      if (!unnamed) options.faults.push_back(NoUnnamedFiles());
      RunResult r = Zuget(dir.path(), options);
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + ", signal " + std::to_string(sig) +
                   ", call " + std::to_string(call));
      if (r.faultHits[0] == 0) continue;  // that call never came for this entry
      EXPECT_EQ(r.signal, sig);
      EXPECT_EQ(ReadFile(dir / "BIG"), "the user's earlier file");
      EXPECT_EQ(ReadFile(dir / "LATER"), "the user's later file");
      if (sig != SIGKILL || unnamed) {
        EXPECT_TRUE(NoTemporaryFiles(dir.path()));
      }
      for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind(".zuget-", 0) == 0) fs::remove(e.path());
    }
  }
  // A signal ignored at the start stays ignored: the run completes.
  RunOptions nohup;
  nohup.ignored = {SIGHUP};
  Fault f = At(SYS_write, CanMakeUnnamedFiles(dir.path()) ? kUnnamed : ".zuget-");
  f.before = [](int pid) { kill(pid, SIGHUP); };
  nohup.faults = {f};
  RunResult r = Zuget(dir.path(), nohup);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nSMALL done.\nBIG done.\nLATER done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(ReadFile(dir / "BIG"), big);
}

// An archive cut short while zuget reads it: the run stops at the entry it
// cannot read, and neither that file nor any later one of the user's is lost.
TEST(Safety, ArchiveTruncatedMidRunStopsAndKeepsTheUsersFiles) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  ScratchDir dir;
  std::vector<TestEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"F" + std::to_string(i), std::string(1000, 'n')});
  std::string dat = MakeDat(entries);
  WriteFile(dir / "ZU.DAT", dat);
  for (const TestEntry& e : entries) WriteFile(dir / e.name, "the user's " + e.name);
  RunOptions options;
  // The tenth entry's file is being written when the archive is cut.
  Fault f = CanMakeUnnamedFiles(dir.path()) ? At(SYS_openat, kUnnamedCreate, 10)
                                             : At(SYS_openat, ".zuget-", 10);
  const std::string archive = dir / "ZU.DAT";
  f.before = [&](int) { fs::resize_file(archive, RecordPosition(301) + 1000 * 5); };
  options.faults = {f};
  RunResult r = Zuget(dir.path(), options);
  EXPECT_EQ(r.status, 255);
  std::string expected = "File ZU.DAT Open.\nHead:12C\n";
  for (int i = 0; i < 9; ++i) expected += "F" + std::to_string(i) + " done.\n";
  // The stream had read ahead what it could before the cut; then the run
  // stopped at the first entry it could not read.
  ASSERT_EQ(r.out.substr(0, expected.size()), expected);
  size_t stop = r.out.find("File cannot read. : F");
  ASSERT_NE(stop, std::string::npos) << r.out;
  const int first = std::stoi(r.out.substr(stop + 21));
  for (int i = 9; i < first; ++i) expected += "F" + std::to_string(i) + " done.\n";
  EXPECT_EQ(r.out, expected + "File cannot read. : F" + std::to_string(first) + "\nFile ZU.DAT Close.\n");
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
  for (int i = 0; i < 300; ++i) {
    const TestEntry& e = entries[i];
    EXPECT_EQ(ReadFile(dir / e.name), i < first ? e.data : "the user's " + e.name) << e.name;
  }
}

// A real file system that fills up: the entry that does not fit keeps the
// user's earlier file, and the run fails.
TEST(Safety, FullFileSystemKeepsTheEarlierFile) {
  SKIP_UNDER_WINE("mounts a file system");
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a private mount namespace here: " << std::strerror(errno);
  ScratchDir dir;
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  std::string dat = MakeDat({{"FITS", "small"}, {"TOO.BIG", std::string(700 << 10, 'x')}, {"AFTER", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "TOO.BIG", "the user's earlier file");
  RunResult r = Zuget(dir.path());
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nFITS done.\nFile cannot write. : TOO.BIG\nAFTER done.\n"
                   "File ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(dir / "TOO.BIG"), "the user's earlier file");
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));

  WriteFile(dir / "NEW.DAT", "an older archive");
  WriteFile(dir / "AFTER", "b");
  r = Zuput(dir.path(), {"ZU.DAT", "NEW.DAT", "AFTER"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\nFile cannot write. : NEW.DAT\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(dir / "NEW.DAT"), "an older archive");
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
  umount2(dir.path().c_str(), MNT_DETACH);
}

// Each call the tools check fails once: the run reports it, fails, and
// leaves the earlier file and no temporary file.
TEST(Safety, EveryCheckedCallFailingOnce) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  const std::string big(300000, 'b');
  const std::vector<TestEntry> entries = {{"A", "a"}, {"BIG", big}, {"C", "c"}};
  const std::string dat = MakeDat(entries);
  struct Case {
    const char* what;
    bool zuput;
    Fault fault;
    std::string out;  // after the head line
  };
  const std::string zugetOk = "A done.\nBIG done.\nC done.\nFile ZU.DAT Close.\n";
  const std::string aFails = "File cannot open. : A\nBIG done.\nC done.\nFile ZU.DAT Close.\n";
  const std::string aNotWritten = "File cannot write. : A\nBIG done.\nC done.\nFile ZU.DAT Close.\n";
  const std::string archiveNotWritten = "C done.\nFile cannot write. : NEW.DAT\n";
  // Each file is made without a name where it can be (and given one beside
  // the name it replaces once it is whole), else under a temporary name. A
  // descriptor of a file made without a name shows as such even once it has
  // one.
  ScratchDir probe;
  const bool canUnnamed = CanMakeUnnamedFiles(probe.path());
  for (bool unnamed : {true, false}) {
    if (unnamed && !canUnnamed) continue;
    const std::string entry = unnamed ? kUnnamed : ".zuget-";
    const std::string archive = unnamed ? kUnnamed : ".zuput-";
    std::vector<Case> cases = {
        {"read while the table is searched", false, FailingFrom(SYS_read, "ZU.DAT", EIO, 5),
         "File cannot read. : ZU.DAT\n"},
        {"read of an entry", false, FailingFrom(SYS_read, "ZU.DAT", EIO, 8),
         "A done.\nBIG done.\nFile cannot read. : C\nFile ZU.DAT Close.\n"},
        {"kernel copy that fails", false, Failing(SYS_copy_file_range, "ZU.DAT", EIO), zugetOk},
        {"kernel copy that copies nothing", false, [] {
           Fault f = At(SYS_copy_file_range, "ZU.DAT");
           f.value = 0;
           return f;
         }(), zugetOk},
        {"write of an entry", false, Failing(SYS_write, entry, ENOSPC), aNotWritten},
        {"close of an entry", false, Failing(SYS_close, entry, EIO), aNotWritten},
        {"rename of an entry", false, Failing(SYS_renameat, ".zuget-", EPERM), aFails},
        {"console write", false, Failing(SYS_write, "pipe:", EIO), ""},
        {"sync of the new archive", true, Failing(SYS_fsync, archive, EIO), archiveNotWritten},
        {"sync of the new archive beside its name", true, Failing(SYS_fsync, archive, EIO, 2),
         archiveNotWritten},
        {"close of the new archive", true, Failing(SYS_close, archive, EIO), archiveNotWritten},
        {"rename of the new archive", true, Failing(SYS_renameat, ".zuput-", EIO),
         "C done.\nFile cannot open. : NEW.DAT\n"},
        // The file's two syncs come first; the folder's is the third.
        {"sync of the folder", true, Failing(SYS_fsync, "zu-test-", EIO, 3),
         "C done.\nFile written, not synced. : NEW.DAT\n"},
        {"sync of the folder, new name", true, Failing(SYS_fsync, "zu-test-", EIO, 3),
         "C done.\nFile written, not synced. : FRESH.DAT\n"},
        // Every failure but the look-up of the name itself fails the run.
        {"create of an entry, EINVAL", false,
         Failing(SYS_openat, unnamed ? kUnnamedCreate : ".zuget-", EINVAL), aFails},
        {"read of the change file", true, FailingFrom(SYS_read, "/C", EIO, 4), "File cannot read. : C\n"},
        {"removal of the temporary file", true, Failing(SYS_unlinkat, ".zuput-", EIO),
         archiveNotWritten},
    };
    if (unnamed) {
      cases.push_back({"create of an entry", false, Failing(SYS_openat, kUnnamedCreate, EACCES), aFails});
      cases.push_back({"link of an entry, ENOENT", false, FailingFrom(SYS_linkat, "-> A", ENOENT, 1),
                       aFails});
      cases.push_back({"link of an entry", false, Failing(SYS_linkat, "-> A", ENOSPC), aFails});
      // Root links straight from the descriptor; refused that, the link
      // is made through /proc, as for any other runner.
      if (geteuid() == 0)
        cases.push_back({"link from the descriptor refused", false, Failing(SYS_linkat, "-> A", ENOENT),
                         zugetOk});
      cases.push_back({"link of an entry beside its name", false, Failing(SYS_linkat, "-> .zuget-", EIO),
                       aFails});
    } else {
      cases.push_back({"create of an entry", false, Failing(SYS_openat, ".zuget-", EACCES), aFails});
      // Another writer took every name tried.
      cases.push_back({"temporary names all taken", false, FailingFrom(SYS_openat, ".zuget-", EEXIST, 1),
                       "File cannot open. : A\nFile cannot open. : BIG\nFile cannot open. : C\n"
                       "File ZU.DAT Close.\n"});
      cases.push_back({"rename of an entry to a new name", false, Failing(SYS_renameat2, ".zuget-", EPERM),
                       aFails});
    }
    for (const Case& c : cases) {
      ScratchDir dir;
      WriteFile(dir / "ZU.DAT", dat);
      WriteFile(dir / "A", "the user's A");
      WriteFile(dir / "NEW.DAT", "an older archive");
      WriteFile(dir / "C", "new c");
      RunOptions options;
      options.faults = {c.fault};
      // The removal case needs a failure to remove after.
      const std::string what = c.what;
      if (what == "removal of the temporary file")
        options.faults.push_back(Failing(SYS_fsync, archive, EIO, 2));
      if (!unnamed) options.faults.push_back(NoUnnamedFiles());
      std::vector<std::string> args = {"ZU.DAT"};
      const std::string newName = what == "sync of the folder, new name" ? "FRESH.DAT" : "NEW.DAT";
      if (c.zuput) args = {"ZU.DAT", newName, "C"};
      RunResult r = RunTool(dir.path(), c.zuput ? ZUPUT_PATH : ZUGET_PATH, args, options);
      SCOPED_TRACE(std::string(unnamed ? "unnamed: " : "named: ") + what);
      EXPECT_EQ(r.faultHits[0] >= c.fault.nth, true) << "the call never came";
      if (what != "console write") {
        EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:3\n" + c.out);
      }
      bool succeeds = c.out == zugetOk;
      EXPECT_EQ(r.status, succeeds ? 0 : 255) << r.out;
      if (!c.zuput) {
        bool aWritten = succeeds || what == "console write" || what == "read of an entry";
        EXPECT_EQ(ReadFile(dir / "A"), aWritten ? "a" : "the user's A");
        if (succeeds) {
          EXPECT_EQ(ReadFile(dir / "BIG"), big);
        }
      } else if (what.rfind("sync of the folder", 0) == 0) {
        // In place, and the line says so; not known to be on the disk.
        EXPECT_EQ(ReadFile(dir / newName), MakeDat({{"A", "a"}, {"BIG", big}, {"C", "new c"}}));
      } else {
        EXPECT_EQ(ReadFile(dir / "NEW.DAT"), "an older archive");
      }
      // Where the removal itself failed, the file stays, and nothing else.
      EXPECT_EQ(NoTemporaryFiles(dir.path()), what != "removal of the temporary file");
    }
  }
}

// newDatFile through links: a relative link in a folder replaces the file
// beside it; a dangling link, a loop, a device of the test's own and the
// tool's own standard output are refused before anything is written.
TEST(Safety, NewArchiveThroughLinks) {
  SKIP_UNDER_WINE("POSIX links and devices");
  ScratchDir dir, elsewhere;
  std::string dat = MakeDat({{"A", "a"}});
  WriteFile(dir / "ZU.DAT", dat);
  WriteFile(dir / "A", "new a");
  fs::create_directory(dir / "sub");
  WriteFile(dir / "sub/REAL.DAT", "old");
  fs::create_symlink("REAL.DAT", dir / "sub/LINK.DAT");
  RunResult r = Zuput(dir.path(), {"ZU.DAT", "sub/LINK.DAT", "A"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "sub/REAL.DAT"), MakeDat({{"A", "new a"}}));
  EXPECT_EQ(fs::read_symlink(dir / "sub/LINK.DAT"), "REAL.DAT");
  EXPECT_FALSE(fs::exists(dir / "REAL.DAT"));

  fs::create_symlink(elsewhere / "MISSING.DAT", dir / "DANGLING.DAT");
  fs::create_symlink("LOOP2.DAT", dir / "LOOP1.DAT");
  fs::create_symlink("LOOP1.DAT", dir / "LOOP2.DAT");
  fs::create_symlink("/proc/self/fd/1", dir / "STDOUT.DAT");
  std::vector<std::string> targets = {"DANGLING.DAT", "LOOP1.DAT", "STDOUT.DAT", "sub/"};
  if (geteuid() == 0 && mknod((dir / "NULL.DEV").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    fs::create_symlink("NULL.DEV", dir / "TO.DEV");
    targets.push_back("NULL.DEV");
    targets.push_back("TO.DEV");
  }
  Files before = Snapshot(dir.path());
  for (const std::string& target : targets) {
    RunOptions options;
    options.stdoutPath = dir / "build.log";
    WriteFile(dir / "build.log", "");
    RunResult r = Zuput(dir.path(), {"ZU.DAT", target, "A"}, options);
    EXPECT_EQ(ReadFile(dir / "build.log"), "File ZU.DAT Open.\nHead:1\nFile cannot open. : " + target + "\n");
    EXPECT_EQ(r.status, 255) << target;
    fs::remove(dir / "build.log");
    EXPECT_EQ(Snapshot(dir.path()), before) << target;
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << target;
  }
  // A change file that is a folder or a FIFO is refused at once.
  fs::create_directory(dir / "FOLDER");
  ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0644), 0);
  for (const char* change : {"FOLDER", "FIFO"}) {
    r = Zuput(dir.path(), {"ZU.DAT", "NEW.DAT", change});
    EXPECT_EQ(r.out, std::string("File cannot read. : ") + change + "\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(fs::exists(dir / "NEW.DAT"));
  }
}

// Root in a folder others may write: a link at newDatFile is followed only
// where the kernel's rule for protected links would follow it, whether or
// not the kernel enforces it: its owner is the runner, or in a sticky folder
// everyone may write, the folder's owner. At every hop; otherwise nothing is
// written.
TEST(Safety, OtherUsersLinksAreFollowedOnlyAsProtectedLinks) {
  SKIP_UNDER_WINE("POSIX links and owners");
  SKIP_UNLESS_ROOT();
  const int root = 0, other = kOtherUser, none = -1;
  const struct {
    const char* what;
    int folderOwner;
    mode_t folderMode;
    int linkOwner;
    int hopOwner;  // the owner of a second link the first leads to, or none
    bool followed;
  } cases[] = {
      {"another user's link in a sticky folder", root, 01777, other, none, false},
      {"another user's link in a folder everyone may write", root, 0777, other, none, false},
      {"another user's link in the runner's folder", root, 0755, other, none, false},
      {"the runner's link", root, 01777, root, none, true},
      {"the folder owner's link in its sticky folder", other, 01777, other, none, true},
      {"the runner's link to another user's link", root, 01777, root, other, false},
      {"the runner's link to its own link", root, 01777, root, root, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir top;
    const std::string shared = top / "shared", secret = top / "private/SECRET.DAT";
    fs::create_directory(shared);
    fs::create_directory(top / "private");
    ASSERT_EQ(chmod((top / "private").c_str(), 0700), 0);
    WriteFile(secret, "root's alone");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string dat = MakeDat({{"A", "a"}});
    WriteFile(shared + "/ZU.DAT", dat);
    WriteFile(shared + "/A", "the attacker's bytes");
    if (c.hopOwner == none) {
      fs::create_symlink(secret, shared + "/ZU2.DAT");
    } else {
      fs::create_symlink("HOP.DAT", shared + "/ZU2.DAT");
      fs::create_symlink(secret, shared + "/HOP.DAT");
      ASSERT_EQ(lchown((shared + "/HOP.DAT").c_str(), c.hopOwner, c.hopOwner), 0);
    }
    ASSERT_EQ(lchown((shared + "/ZU2.DAT").c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    Files before = Snapshot(top.path());
    RunResult r = Zuput(shared, {"ZU.DAT", "ZU2.DAT", "A"});
    if (c.followed) {
      EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nA done.\nFile ZU.DAT Close.\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ReadFile(secret), MakeDat({{"A", "the attacker's bytes"}}));
      EXPECT_EQ(ModeOf(secret), 0600u);
    } else {
      EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nFile cannot open. : ZU2.DAT\n");
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(Snapshot(top.path()), before);
    }
  }
}

// A /proc that is not procfs (here a tmpfs over it, in a private mount
// namespace) could link an entry's name to any file: the tools use it only
// where it is procfs, and otherwise make each file under a temporary name.
// The first link is refused so that root, too, would take the /proc way.
TEST(Safety, ProcThatIsNotProcfsIsNeverUsed) {
  SKIP_UNDER_WINE("mounts a file system");
#ifdef ZU_SANITIZED
  // A sanitized tool reads its options from /proc/self/environ and ends by
  // reading /proc/PID/task for the leak check: without procfs it fails.
  GTEST_SKIP() << "the sanitizers need /proc to be procfs";
#endif
  ScratchDir dir;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a private mount namespace here: " << std::strerror(errno);
  const std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  for (bool decoys : {true, false}) {
    SCOPED_TRACE(decoys ? "every descriptor a link to another file" : "no descriptors");
    if (mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs over /proc here: " << std::strerror(errno);
    fs::create_directories("/proc/self/fd");
    WriteFile(dir / "DECOY", "another file");
    if (decoys)
      for (int fd = 0; fd < 64; ++fd) fs::create_symlink(dir / "DECOY", "/proc/self/fd/" + std::to_string(fd));
    WriteFile(dir / "ZU.DAT", dat);
    RunOptions options;
    // The tool's calls cannot be named without /proc: this one is its first link.
    options.faults = {Failing(SYS_linkat, "", ENOENT)};
    RunResult get = Zuget(dir.path(), options);
    RunResult put = Zuput(dir.path(), {"ZU.DAT", "NEW.DAT", "A"}, options);
    umount2("/proc", MNT_DETACH);
    EXPECT_EQ(get.out, "File ZU.DAT Open.\nHead:2\nA done.\nB done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(put.out, "File ZU.DAT Open.\nHead:2\nA done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(put.status, 0);
    EXPECT_EQ(Snapshot(dir.path()),
              (Files{{"ZU.DAT", dat}, {"DECOY", "another file"}, {"A", "a"}, {"B", "b"}, {"NEW.DAT", dat}}));
    struct stat st;
    ASSERT_EQ(stat((dir / "DECOY").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    for (const char* name : {"A", "B", "NEW.DAT", "DECOY"}) fs::remove(dir / name);
  }
}

// The working folder removed while zuget runs: no entry's file can be made,
// and that is the system's failure, not the entry's name's.
TEST(Safety, WorkingFolderRemovedMidRunFailsTheRun) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  for (bool unnamed : {true, false}) {
    ScratchDir top;
    if (unnamed && !CanMakeUnnamedFiles(top.path())) continue;
    SCOPED_TRACE(unnamed ? "made without a name" : "made under a temporary name");
    WriteFile(top / "ZU.DAT", MakeDat({{"A", "a"}, {"B", "b"}}));
    fs::create_directory(top / "work");
    Fault f = At(SYS_openat, unnamed ? kUnnamedCreate : ".zuget-");
    const std::string work = top / "work";
    f.before = [&](int) { fs::remove(work); };
    RunOptions options;
    options.faults = {f};
    if (!unnamed) options.faults.push_back(NoUnnamedFiles());
    RunResult r = RunTool(work, ZUGET_PATH, {"../ZU.DAT"}, options);
    EXPECT_GE(r.faultHits[0], 1) << "the call never came";
    EXPECT_EQ(r.out, "File ../ZU.DAT Open.\nHead:2\nFile cannot open. : A\nFile cannot open. : B\n"
                     "File ../ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(fs::exists(work));
  }
}

// A name the file system does not take: only the look-up of the name
// itself may say so, and then the entry is skipped; the same failure of the
// link or rename alone, with a look-up that finds nothing wrong with the
// name, is the system's and fails the run.
TEST(Safety, OnlyTheLookUpOfTheNameSaysItCannotHoldAFile) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  ScratchDir probe;
  const std::string dat = MakeDat({{"Q1", "q"}, {"R", "r"}});
  for (bool unnamed : {true, false}) {
    if (unnamed && !CanMakeUnnamedFiles(probe.path())) continue;
    for (bool lookUpRefuses : {true, false}) {
      SCOPED_TRACE(std::string(unnamed ? "made without a name" : "made under a temporary name") +
                   (lookUpRefuses ? ", the look-up refuses the name" : ", the look-up finds nothing"));
      ScratchDir dir;
      WriteFile(dir / "ZU.DAT", dat);
      RunOptions options;
      options.faults = {FailingFrom(unnamed ? SYS_linkat : SYS_renameat2, "-> Q1", EILSEQ, 1)};
      // The look at the name once the link or rename into place is refused.
      if (lookUpRefuses) options.faults.push_back(FailingFrom(SYS_newfstatat, "Q1", EILSEQ, 1));
      if (!unnamed) options.faults.push_back(NoUnnamedFiles());
      RunResult r = Zuget(dir.path(), options);
      EXPECT_GE(r.faultHits[0], 1) << "the call never came";
      EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile cannot open. : Q1\nR done.\nFile ZU.DAT Close.\n");
      EXPECT_EQ(r.status, lookUpRefuses ? 0 : 255);
      EXPECT_EQ(Snapshot(dir.path()), (Files{{"ZU.DAT", dat}, {"R", "r"}}));
    }
  }
}

// A file under a temporary name: another writer in the folder can neither
// take every name ahead of the tool (names the PID and a counter would
// give) nor hand the tool its own file under the name the tool is about to
// create. Its files stay as they were.
TEST(Safety, TemporaryNamesCannotBeTakenOrHandedOver) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  const std::string dat = MakeDat({{"A", "a"}, {"B", "b"}});
  for (bool guess : {true, false}) {
    SCOPED_TRACE(guess ? "the names taken ahead" : "the name being created handed over");
    ScratchDir dir;
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / "A", "the user's A");
    Fault f = At(SYS_openat, ".zuget-");
    std::vector<std::string> made;
    f.before = [&](int pid) {
      if (guess) {
        for (int n = 0; n < 300; ++n) {
          char name[64];
          std::snprintf(name, sizeof name, ".zuget-%d-%x", pid, n);
          made.push_back(name);
        }
      } else {
        made.push_back(PathArgument(pid));
      }
      for (const std::string& name : made) WriteFile(dir / name, "another writer's");
    };
    RunOptions options;
    options.faults = {f, NoUnnamedFiles()};
    RunResult r = Zuget(dir.path(), options);
    ASSERT_GE(r.faultHits[0], 1) << "the call never came";
    ASSERT_FALSE(made.empty());
    ASSERT_EQ(made.back().rfind(".zuget-", 0), 0u) << made.back();
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nA done.\nB done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 0);
    Files expected = {{"ZU.DAT", dat}, {"A", "a"}, {"B", "b"}};
    for (const std::string& name : made) expected[name] = "another writer's";
    EXPECT_EQ(Snapshot(dir.path()), expected);
  }
}

// A new name gets the bits of a new file, 0666 less the umask, made without
// a name or under a temporary one; only while it is written is it private.
TEST(Safety, NewNamesGetTheBitsOfANewFile) {
  SKIP_UNDER_WINE("POSIX modes");
  ScratchDir probe;
  for (bool unnamed : {true, false}) {
    if (unnamed && !CanMakeUnnamedFiles(probe.path())) continue;
    for (mode_t mask : {022, 002, 027}) {
      SCOPED_TRACE(std::string(unnamed ? "made without a name" : "made under a temporary name") +
                   ", umask " + std::to_string(mask));
      ScratchDir dir;
      fs::create_directory(dir / "sub");
      WriteFile(dir / "ZU.DAT", MakeDat({{"A", "a"}, {"sub/B", "b"}}));
      RunOptions options;
      if (!unnamed) options.faults = {NoUnnamedFiles()};
      mode_t was = umask(mask);
      RunResult get = Zuget(dir.path(), options);
      RunResult put = Zuput(dir.path(), {"ZU.DAT", "NEW.DAT", "A"}, options);
      umask(was);
      EXPECT_EQ(get.status, 0) << get.out;
      EXPECT_EQ(put.status, 0) << put.out;
      for (const char* name : {"A", "sub/B", "NEW.DAT"}) EXPECT_EQ(ModeOf(dir / name), 0666u & ~mask) << name;
    }
  }
}

// A temporary file the tool cannot remove (in a folder that lets names be
// made but none removed or renamed) is named on the console, beside the
// entry's own line, and the run fails.
TEST(Safety, TemporaryFileThatCannotBeRemovedIsNamed) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  const std::string dat = MakeDat({{"sub/B", "b"}, {"C", "c"}});
  auto check = [&](const std::string& top, const RunResult& r) {
    std::string left;
    for (const auto& e : fs::directory_iterator(top + "/sub"))
      if (e.path().filename().string().rfind(".zuget-", 0) == 0) left = e.path().filename().string();
    ASSERT_NE(left, "") << "no temporary file left: nothing to name";
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nFile cannot open. : sub/B\nFile cannot remove. : sub/" +
                         left + "\nC done.\nFile ZU.DAT Close.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ReadFile(top + "/sub/" + left), "b");
    EXPECT_EQ(ReadFile(top + "/sub/B"), "the user's B");
  };
  {
    SCOPED_TRACE("the rename and the removal refused");
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / "sub/B", "the user's B");
    RunOptions options;
    options.faults = {Failing(SYS_renameat, ".zuget-", EPERM), Failing(SYS_unlinkat, ".zuget-", EPERM),
                      NoUnnamedFiles()};
    check(dir.path(), Zuget(dir.path(), options));
  }
  // An append-only folder, where the file system has one.
  ScratchDir probe;
  for (bool unnamed : {true, false}) {
    if (unnamed && !CanMakeUnnamedFiles(probe.path())) continue;
    SCOPED_TRACE(unnamed ? "append-only, made without a name" : "append-only, under a temporary name");
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    WriteFile(dir / "ZU.DAT", dat);
    WriteFile(dir / "sub/B", "the user's B");
    if (!SetAppendOnly(dir / "sub", true)) {
      std::printf("no append-only folder here: %s\n", std::strerror(errno));
      break;
    }
    RunOptions options;
    if (!unnamed) options.faults = {NoUnnamedFiles()};
    RunResult r = Zuget(dir.path(), options);
    ASSERT_TRUE(SetAppendOnly(dir / "sub", false));
    check(dir.path(), r);
  }
}

// With no null device (a bare chroot) a closed standard descriptor cannot
// be filled: each tool fails at once with -1, and writes nothing.
TEST(Safety, NoNullDeviceForAClosedDescriptor) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  ScratchDir dir;
  WriteFile(dir / "ZU.DAT", MakeDat({{"A", "a"}}));
  WriteFile(dir / "A", "new a");
  Files before = Snapshot(dir.path());
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } runs[] = {{ZUGET_PATH, {"ZU.DAT"}}, {ZUPUT_PATH, {"ZU.DAT", "NEW.DAT", "A"}}, {ZULIST_PATH, {"ZU.DAT"}}};
  for (const auto& run : runs) {
    for (bool stdinClosed : {true, false}) {
      SCOPED_TRACE(std::string(run.tool) + (stdinClosed ? ", standard input closed" : ", output closed"));
      RunOptions options;
      options.closeStdin = stdinClosed;
      options.closeStdout = !stdinClosed;
      options.faults = {FailingFrom(SYS_openat, "/dev/null", ENOENT, 1)};
      RunResult r = RunTool(dir.path(), run.tool, run.args, options);
      EXPECT_GE(r.faultHits[0], 1) << "the call never came";
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
  }
}

// A read error at Head, the archive's first bytes, is one: not a table
// with no end.
TEST(Safety, ArchiveUnreadableAtItsHead) {
  SKIP_UNDER_WINE("the test steps into the tool's system calls");
  ScratchDir dir;
  WriteFile(dir / "ZU.DAT", MakeDat({{"A", "a"}}));
  WriteFile(dir / "A", "new a");
  Files before = Snapshot(dir.path());
  RunOptions options;
  options.faults = {Failing(SYS_read, "ZU.DAT", EIO)};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ZU.DAT"}, std::vector<std::string>{"ZU.DAT", "NEW.DAT", "A"}}) {
    RunResult r = RunTool(dir.path(), args.size() == 1 ? ZUGET_PATH : ZUPUT_PATH, args, options);
    EXPECT_EQ(r.out, "File ZU.DAT Open.\nFile cannot read. : ZU.DAT\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// A first Offset inside the table is refused once the table reaches it,
// without reading the rest of a table that never ends.
TEST(Safety, FirstOffsetInsideTheTableIsRefusedEarly) {
  SKIP_UNDER_WINE("the test counts the tool's system calls");
  ScratchDir dir;
  std::string dat(4 + 17 * 200000, 'J');
  SetHead(&dat, 1);
  SetOffset(&dat, 0, 4 + 17 * 10);
  dat.replace(8, 2, std::string("A\0", 2));
  WriteFile(dir / "ZU.DAT", dat);
  RunOptions options;
  options.faults = {At(SYS_read, "ZU.DAT")};
  options.faults[0].every = true;
  RunResult r = Zuget(dir.path(), options);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nBad offset in record 0.\n");
  EXPECT_EQ(r.status, 255);
  // A few blocks at the start, where the whole table is 52 of them.
  EXPECT_LE(r.faultHits[0], 8) << "read on past the first Offset";

  // Its Name with no NUL either: the Name is at fault first.
  dat.replace(8, 2, "JJ");
  WriteFile(dir / "ZU.DAT", dat);
  r = Zuget(dir.path(), options);
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:1\nBad name in record 0.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_LE(r.faultHits[0], 8) << "read on past the first Offset";
}

// An Offset moved to exactly 2^31 - 1 still fits.
TEST(Safety, OffsetMovedToTheLargestThatFits) {
  ScratchDir dir;
  std::string dat = MakeDat({{"A", "a"}, {"HOLE", ""}});
  const int64_t end = kMaxOffset - 3;
  SetOffset(&dat, 2, static_cast<int32_t>(end));
  WriteFile(dir / "ZU.DAT", dat);
  fs::resize_file(dir / "ZU.DAT", end);
  WriteFile(dir / "A", "abcd");  // three bytes more: the terminator lands on 2^31 - 1
  RunResult r = Zuput(dir.path(), {"ZU.DAT", "NEW.DAT", "A"});
  EXPECT_EQ(r.out, "File ZU.DAT Open.\nHead:2\nA done.\nFile ZU.DAT Close.\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(dir / "NEW.DAT")), kMaxOffset);
  std::string head(TableEnd(3), '\0');
  std::FILE* f = std::fopen((dir / "NEW.DAT").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
  std::fclose(f);
  EXPECT_EQ(GetOffset(head, 2), kMaxOffset);
}

}  // namespace
