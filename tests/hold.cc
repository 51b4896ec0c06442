// hold: keeps a file open the way another Windows program might, for the
// tests under wine. Prints "held" once the file is open and keeps it open
// until the file STOP exists.
//   hold FILE shared|private STOP
// shared lets others delete and rename the file; private does not.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fputs("usage: hold FILE shared|private STOP\n", stderr);
    return 2;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (std::strcmp(argv[2], "shared") == 0) share |= FILE_SHARE_DELETE;
  HANDLE h = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(10);
  CloseHandle(h);
  return 0;
}
