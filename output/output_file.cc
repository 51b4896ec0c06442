#include "output/output_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "output/names.h"
#include "output/platform.h"

namespace fs = std::filesystem;

namespace {

// Symbolic links followed before a chain counts as a loop.
constexpr int kMaxLinkHops = 40;

// Tries before giving up on a free temporary name.
constexpr int kTempAttempts = 100;

// Entry data moves through this one buffer, large enough that a read or
// write call carries a good deal, small enough to stay in the cache.
constexpr size_t kCopyBufferSize = 256 * 1024;
unsigned char copyBuffer[kCopyBufferSize];

// Entries this large are first offered to the kernel to copy; below it, the
// system calls to set that up cost more than copying through the buffer.
constexpr int64_t kInKernelCopyFloor = 64 * 1024;

}  // namespace

bool IsSameFile(const char* path, const char* other) {
  std::error_code ec;
  // One look at the path that is usually new before comparing the two.
  fs::path otherPath = NativePath(other);
  if (!fs::exists(fs::status(otherPath, ec))) return false;
  return fs::equivalent(NativePath(path), otherPath, ec);
}

bool PassesThroughLink(const char* name) {
  std::error_code ec;
  fs::path walked;
  for (const fs::path& part : NativePath(name).parent_path()) {
    walked /= part;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) return true;
  }
  return false;
}

std::FILE* CreateReplacing(const char* name, const char* keep, CreateFailure* failure) {
  fs::path path = NativePath(name);
  // Most names are new: then the first try is the only system call.
  errno = 0;
  std::FILE* f = CreateExclusive(path);
  if (f) return f;
  if (errno != EEXIST) {
    *failure = IsSystemError(errno) ? CreateFailure::kSystem : CreateFailure::kName;
    return nullptr;
  }
  if (IsSameFile(keep, name)) {
    *failure = CreateFailure::kKept;
    return nullptr;
  }
  std::error_code ec;
  fs::file_status old = fs::symlink_status(path, ec);
  if (fs::is_directory(old)) {
    *failure = CreateFailure::kName;
    return nullptr;
  }
  if (fs::exists(old) && !fs::remove(path, ec)) {
    *failure = IsSystemError(ec.value()) ? CreateFailure::kSystem : CreateFailure::kName;
    return nullptr;
  }
  errno = 0;
  f = CreateExclusive(path);
  if (!f) *failure = IsSystemError(errno) ? CreateFailure::kSystem : CreateFailure::kName;
  return f;
}

CopyResult CopyBytes(std::FILE* from, std::FILE* to, int64_t n) {
  if (n >= kInKernelCopyFloor) {
    int64_t done = CopyInKernel(from, to, n);
    if (done < 0) return CopyResult::kCannotRead;
    n -= done;
  }
  while (n > 0) {
    size_t want = n < static_cast<int64_t>(kCopyBufferSize) ? static_cast<size_t>(n)
                                                            : kCopyBufferSize;
    if (std::fread(copyBuffer, 1, want, from) != want) return CopyResult::kCannotRead;
    if (std::fwrite(copyBuffer, 1, want, to) != want) return CopyResult::kCannotWrite;
    n -= want;
  }
  return CopyResult::kDone;
}

bool FindTarget(const char* path, fs::path* target) {
  std::string_view name = path;
  name.remove_prefix(std::min(name.size(), name.find_last_of(
      kHostNameRules == NameRules::kWindows ? "/\\:" : "/") + 1));
  if (kHostNameRules == NameRules::kWindows && IsWindowsDeviceName(name)) return false;
  fs::path p = NativePath(path);
  std::error_code ec;
  fs::file_status status = fs::status(p, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) return false;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path to = fs::read_symlink(p, ec);
    if (ec || hops == kMaxLinkHops) return false;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  *target = p;
  return true;
}

bool OpenNewFile(const fs::path& target, NewFile* file) {
  fs::path folder = target.parent_path();
  // Names only need to differ between runs; creation is exclusive anyway.
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<uintptr_t>(file);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    char name[32];
    std::snprintf(name, sizeof name, ".zuput-%08x", static_cast<unsigned>(x));
    fs::path temp = folder / name;
    errno = 0;
    std::FILE* f = CreateRemovedOnSignal(temp);
    if (!f) {
      if (errno == EEXIST) continue;
      return false;
    }
    file->stream = f;
    file->temp = temp;
    file->target = target;
    std::error_code ec;
    fs::file_status old = fs::status(target, ec);
    if (fs::is_regular_file(old)) fs::permissions(temp, old.permissions(), ec);
    return true;
  }
  return false;
}

bool CommitNewFile(NewFile* file) {
  std::FILE* f = file->stream;
  file->stream = nullptr;
  bool ok = !std::ferror(f) && SyncFile(f) && !std::ferror(f);
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(file->temp, file->target, ec);
  if (!ok || ec) {
    fs::remove(file->temp, ec);
    file->temp.clear();
    ForgetOnSignal();
    return false;
  }
  ForgetOnSignal();
  return true;
}

void AbandonNewFile(NewFile* file) {
  if (file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  std::error_code ec;
  if (!file->temp.empty()) fs::remove(file->temp, ec);
  file->temp.clear();
  ForgetOnSignal();
}
