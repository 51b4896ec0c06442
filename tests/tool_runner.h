// Runs the built tools in a folder of their own and looks at what they left.

#ifndef TESTS_TOOL_RUNNER_H_
#define TESTS_TOOL_RUNNER_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

// True when the tools under test are the Windows build, run under wine.
#ifdef ZU_WINE
constexpr bool kWindowsTools = true;
#else
constexpr bool kWindowsTools = false;
#endif

// Skips a test that needs what wine or Windows lacks, saying what.
#define SKIP_UNDER_WINE(reason) \
  if (kWindowsTools) GTEST_SKIP() << "not under wine: " << reason

struct RunResult {
  int status;       // exit status as a shell sees it, or -1 if killed
  std::string out;  // all of standard output
  std::string err;  // all of standard error
  int signal = 0;   // the signal that ended the tool, if one did
  long peakKib = 0; // peak resident memory, as /usr/bin/time -v reports it
  std::vector<int> faultHits;  // per fault, the calls that matched it
};

// A system call of the tool's that the test steps into: the nth call (from
// 1) of syscall whose file (its path argument, or what its descriptor
// names; a renameat or linkat shows both names as "FROM -> TO") contains
// file. before runs while the tool waits in that call; then
// the call fails with error, or returns value without being made, or, with
// neither, is made as usual. every applies it to each later match too.
// How a Fault's file names the calls on a file made without a name
// (O_TMPFILE): its creation, and any call on its descriptor.
constexpr char kUnnamedCreate[] = " O_TMPFILE";
constexpr char kUnnamed[] = " (deleted)";

struct Fault {
  long syscall = -1;
  std::string file;
  int nth = 1;
  int error = 0;
  long value = -1;
  bool every = false;
  std::function<void(int pid)> before;
};

// The nth call of syscall on file, made as usual: a place to step in.
Fault At(long syscall, const std::string& file, int nth = 1);
// The nth call of syscall on file fails with error.
Fault Failing(long syscall, const std::string& file, int error, int nth = 1);
// A disk that fails from the nth call on.
Fault FailingFrom(long syscall, const std::string& file, int error, int nth);

struct RunOptions {
  long addressLimit = 0;   // bytes of address space (ulimit -v); 0 for none
  long fileSizeLimit = 0;  // largest file the tool may write (ulimit -f), with
                           // SIGXFSZ ignored so that a write fails with EFBIG
  long openFiles = 0;      // descriptors the tool may have open (ulimit -n)
  std::string stdoutPath;  // standard output goes to this file, not to out
  bool closeStdin = false;
  bool closeStdout = false;
  int signal = 0;          // sent to the tool signalAfterMs after its start
  int signalAfterMs = 0;
  std::vector<int> ignored;  // signals the tool starts with ignored (nohup)
  int uid = -1;              // the user (and group) the tool runs as
  std::vector<Fault> faults; // not under wine
  // The locale the tool runs in. Under wine it sets the ANSI code page:
  // C.UTF-8 1252, ja_JP.UTF-8 932, zh_CN.UTF-8 936, ko_KR.UTF-8 949,
  // zh_TW.UTF-8 950, hi_IN.UTF-8 65001 (UTF-8); the others come from the
  // test's own locale folder.
  std::string locale = "C.UTF-8";
};

// True when the tools can run in locale: wine needs the locale itself, not
// only its name, to give files names in its code page.
bool HaveLocale(const std::string& locale);

struct NamedOptions {
  const char* what;
  RunOptions options;
};

// Standard output that cannot take what a tool prints: full, closed, and
// closed with standard input (not under wine, which itself takes
// descriptors 0 and 1 when both are closed).
std::vector<NamedOptions> UnwritableStandardOutputs();

// Runs tool (an absolute path) with args in dir.
RunResult RunTool(const std::string& dir, const std::string& tool,
                  const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh folder, removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Every file below dir by relative path: regular files map to their
// contents, folders to "<dir>", symbolic links to "-> target".
std::map<std::string, std::string> Snapshot(const std::string& dir);

// True when nothing below dir is named like a tool's temporary file.
bool NoTemporaryFiles(const std::string& dir);

#endif  // TESTS_TOOL_RUNNER_H_
