// hold: keeps a file open the way another Windows program might, for the
// tests under wine. Prints "held" once the file is open and keeps it open
// until the file STOP exists; the files after STOP too.
//   hold FILE shared|private|writing STOP [FILE...]
// shared lets others delete and rename the file; private does not; writing
// holds it open to write, as an editor or a game might.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fputs("usage: hold FILE shared|private|writing STOP [FILE...]\n", stderr);
    return 2;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD access = GENERIC_READ;
  if (std::strcmp(argv[2], "shared") == 0) share |= FILE_SHARE_DELETE;
  if (std::strcmp(argv[2], "writing") == 0) access |= GENERIC_WRITE;
  for (int i = 1; i < argc; i = i == 1 ? 4 : i + 1) {
    HANDLE h = CreateFileA(argv[i], access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "hold: cannot open %s: error %lu\n", argv[i], GetLastError());
      return 1;
    }
  }
  std::puts("held");
  std::fflush(stdout);
  // The handles close as the process ends.
  while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(10);
  return 0;
}
