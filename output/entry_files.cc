/*
 * Resolves each entry name to a held folder and a last part, then decides whether the file
 * standing there is that entry's. ReachEntryFile does the name and folder work that the other
 * calls share. FindEntryFile only looks, while OpenEntryFile opens the file and records ownership
 * in the owners map that NotEntrys consults. OpenEntryFiles must run first: it sets the table and
 * the archive's id and clears earlier owners.
 */
#include "output/entry_files.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

EntryFile ReachEntryFile(EntryFiles* files, int i, const Folder** folder, fs::path* last) {
  std::string path;
  // A name EntryPath refuses is unsafe before any folder is touched.
  if (!EntryPath(files->table[i].Name, &path)) return EntryFile::kUnsafe;
  std::string_view folderPart, lastPart;
  SplitName(path, &folderPart, &lastPart);
  switch (ReachEntryFolder(&files->folders, folderPart, folder)) {
    case Reach::kHeld: break;
    case Reach::kLink: return EntryFile::kUnsafe;
    case Reach::kNoFolder: return EntryFile::kNoFolder;
    case Reach::kSystem: return EntryFile::kSystem;
  }
  // A name whose last part is empty or "." names a folder, not a file.
  if (lastPart.empty() || lastPart == ".") return EntryFile::kNoFolder;
  *last = NativePath(std::string(lastPart).c_str());
  return EntryFile::kFile;
}

// An id missing from owners is free unless it is the archive's; an owned id blocks only entries
// whose name differs byte for byte.
bool NotEntrys(const EntryFiles& files, int i, const FileId& id) {
  if (id == files.archive) return true;
  auto owner = files.owners.find(id);
  return owner != files.owners.end() &&
         std::strcmp(files.table[owner->second].Name, files.table[i].Name) != 0;
}

void OpenEntryFiles(const DatEntry* table, const FileId& archive, EntryFiles* files) {
  files->table = table;
  files->archive = archive;
  files->owners.clear();
  OpenEntryFolders(&files->folders);
}

void CloseEntryFiles(EntryFiles* files) { CloseEntryFolders(&files->folders); }

EntryFile FindEntryFile(EntryFiles* files, int i, const Folder** folder, fs::path* last,
                        FileId* id) {
  EntryFile reached = ReachEntryFile(files, i, folder, last);
  if (reached != EntryFile::kFile) return reached;
  switch (LookUp(**folder, *last, id)) {
    // Nothing is claimed here, so a later OpenEntryFile for the same entry still decides
    // ownership.
    case Kind::kFile: return NotEntrys(*files, i, *id) ? EntryFile::kSameFile : EntryFile::kFile;
    case Kind::kMissing: return EntryFile::kMissing;
    case Kind::kAlias: return EntryFile::kUnsafe;
    case Kind::kLink:
    case Kind::kFolder:
    case Kind::kOther: return EntryFile::kNotAFile;
    case Kind::kError: break;
  }
  return EntryFile::kSystem;
}

EntryFile OpenEntryFile(EntryFiles* files, int i, std::FILE** f, FileId* id) {
  const Folder* folder;
  fs::path last;
  EntryFile reached = ReachEntryFile(files, i, &folder, &last);
  if (reached != EntryFile::kFile) return reached;
  switch (OpenInFolder(*folder, last, f, id)) {
    case Kind::kFile: break;
    case Kind::kMissing: return EntryFile::kMissing;
    case Kind::kAlias: return EntryFile::kUnsafe;
    case Kind::kLink:
    case Kind::kFolder:
    case Kind::kOther: return EntryFile::kNotAFile;
    case Kind::kError: return EntryFile::kSystem;
  }
  // Ownership is judged on the id of the file actually opened, and a refused stream is closed so
  // the caller holds nothing.
  if (NotEntrys(*files, i, *id)) {
    std::fclose(*f);
    *f = nullptr;
    return EntryFile::kSameFile;
  }
  ClaimEntryFile(files, i, *id);
  return EntryFile::kFile;
}

void ClaimEntryFile(EntryFiles* files, int i, const FileId& id) {
  // The first entry to reach a file keeps it; one of the same name shares it.
  files->owners.emplace(id, i);
}

// A name EntryPath refuses never matches, whatever was typed.
bool TypedNameIs(const std::string& typed, const char* name) {
  std::string path;
  return EntryPath(name, &path) && path == typed;
}
