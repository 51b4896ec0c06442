#include "output/output_file.h"

#include <algorithm>
#include <cerrno>
#include <string>


namespace fs = std::filesystem;

namespace {

// Symbolic links followed before a chain counts as a loop.
constexpr int kMaxLinkHops = 40;

// Entry data moves through this one buffer, large enough that a read or
// write call carries a good deal, small enough to stay in the cache.
constexpr size_t kCopyBufferSize = 256 * 1024;
unsigned char copyBuffer[kCopyBufferSize];

// Entries this large are first offered to the kernel to copy; below it, the
// system calls to set that up cost more than copying through the buffer.
constexpr int64_t kInKernelCopyFloor = 64 * 1024;

}  // namespace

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

void OpenEntryFolders(EntryFolders* folders) {
  folders->hereHeld = HoldWorkingFolder(&folders->here);
}

void CloseEntryFolders(EntryFolders* folders) {
  if (folders->lastHeld) ReleaseFolder(&folders->last);
  folders->lastHeld = false;
  if (folders->hereHeld) ReleaseFolder(&folders->here);
  folders->hereHeld = false;
}

void SplitName(std::string_view name, std::string_view* folder, std::string_view* last) {
  size_t cut = name.find_last_of(kHostSeparators);
  if (cut == std::string_view::npos) {
    *folder = std::string_view();
    *last = name;
  } else {
    *folder = name.substr(0, cut);
    *last = name.substr(cut + 1);
  }
}

Reach ReachEntryFolder(EntryFolders* folders, std::string_view part, const Folder** folder) {
  // The working folder, if it could not be held at first, is tried again.
  if (!folders->hereHeld && !(folders->hereHeld = HoldWorkingFolder(&folders->here)))
    return Reach::kSystem;
  if (part.empty()) {
    *folder = &folders->here;
    return Reach::kHeld;
  }
  if (folders->lastHeld && folders->lastPart == part) {
    *folder = &folders->last;
    return Reach::kHeld;
  }
  if (folders->lastHeld) ReleaseFolder(&folders->last);
  folders->lastHeld = false;
  Reach reach = HoldFolder(folders->here, part, &folders->last);
  if (reach != Reach::kHeld) return reach;
  folders->lastHeld = true;
  folders->lastPart = part;
  *folder = &folders->last;
  return Reach::kHeld;
}

namespace {

// The folder part and the last part of a path, the folder "." when none.
void SplitPath(const fs::path& path, fs::path* folder, fs::path* name) {
  *folder = path.parent_path();
  *name = path.filename();
}

}  // namespace

bool FindTarget(const fs::path& path, Target* target) {
  fs::path folderPart, name;
  SplitPath(path, &folderPart, &name);
  if (name.empty() || name == "." || name == "..") return false;
  if (IsDeviceName(path)) return false;
  Folder here, folder;
  if (!HoldWorkingFolder(&here)) return false;
  Reach reach = HoldFolderAt(here, folderPart, &folder);
  ReleaseFolder(&here);
  if (reach != Reach::kHeld) return false;

  bool followed = false;
  for (int hops = 0;; ++hops) {
    FileId id;
    Kind kind = LookUp(folder, name, &id);
    if (kind == Kind::kMissing && !followed) {
      target->exists = false;
      break;
    }
    if (kind == Kind::kFile && !IsStandardStream(id)) {
      target->exists = true;
      target->id = id;
      break;
    }
    fs::path to;
    if (kind != Kind::kLink || hops == kMaxLinkHops || !ReadLink(folder, name, &to)) {
      ReleaseFolder(&folder);
      return false;
    }
    // The link's folder part is read from the folder the link stands in.
    Folder next;
    SplitPath(to, &folderPart, &name);
    reach = name.empty() || name == "." || name == ".."
                ? Reach::kNoFolder
                : HoldFolderAt(folder, folderPart, &next);
    ReleaseFolder(&folder);
    if (reach != Reach::kHeld) return false;
    folder = next;
    followed = true;
  }
  target->folder = folder;
  target->name = name;
  return true;
}
