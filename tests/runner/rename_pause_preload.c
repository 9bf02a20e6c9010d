// A fault-injecting library for the tests, loaded into kibo-mcp with LD_PRELOAD: it widens the
// moment right after one rename so that a test can let another process act inside it.
//
// When KIBO_TEST_PAUSE_AFTER_RENAME is set, every renameat2 whose source path ends with that
// text is done, and then the process creates the file KIBO_TEST_PAUSED_MARKER and waits until
// the file KIBO_TEST_RESUME_MARKER exists. Any other call goes through untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

static int ends_with(const char* text, const char* tail) {
  const size_t n = strlen(text);
  const size_t m = strlen(tail);
  return m > 0 && n >= m && strcmp(text + n - m, tail) == 0;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  static renameat2_fn real = NULL;
  if (real == NULL) real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  const int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
  const char* match = getenv("KIBO_TEST_PAUSE_AFTER_RENAME");
  if (rc != 0 || match == NULL || !ends_with(oldpath, match)) return rc;
  const char* paused = getenv("KIBO_TEST_PAUSED_MARKER");
  const char* resume = getenv("KIBO_TEST_RESUME_MARKER");
  if (paused != NULL) {
    const int fd = open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  struct stat st;
  while (resume != NULL && stat(resume, &st) != 0) usleep(10000);
  return rc;
}
