// A fault-injecting library for the tests, loaded into kibo-mcp with LD_PRELOAD: it holds the
// process at one chosen step, so that a test can let another process act there or kill it
// there, and it can make chosen renames and removals fail.
//
// Holds: the calling thread creates the file KIBO_TEST_PAUSED_MARKER and waits until the file
// KIBO_TEST_RESUME_MARKER exists. They come
//   - after a rename whose source ends with KIBO_TEST_PAUSE_AFTER_RENAME,
//   - after a rename whose target ends with KIBO_TEST_PAUSE_AFTER_RENAME_TO,
//   - before a rename whose source ends with KIBO_TEST_PAUSE_BEFORE_RENAME,
//   - after a write whose bytes begin with KIBO_TEST_PAUSE_AFTER_WRITE.
// Failures: a rename whose source or target contains KIBO_TEST_FAIL_RENAME fails with EROFS
// while the file KIBO_TEST_FAIL_WHILE exists; a removal of a path that ends with
// KIBO_TEST_FAIL_UNLINK fails with EBUSY. Any other call goes through untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*rename_fn)(const char*, const char*);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);

static int ends_with(const char* text, const char* tail) {
  if (text == NULL || tail == NULL) return 0;
  const size_t n = strlen(text);
  const size_t m = strlen(tail);
  return m > 0 && n >= m && strcmp(text + n - m, tail) == 0;
}

static int contains(const char* text, const char* part) {
  return text != NULL && part != NULL && part[0] != '\0' && strstr(text, part) != NULL;
}

static void hold(void) {
  const char* paused = getenv("KIBO_TEST_PAUSED_MARKER");
  const char* resume = getenv("KIBO_TEST_RESUME_MARKER");
  if (paused != NULL) {
    const int fd = open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  struct stat st;
  while (resume != NULL && stat(resume, &st) != 0) usleep(10000);
}

static int refused_rename(const char* from, const char* to) {
  const char* part = getenv("KIBO_TEST_FAIL_RENAME");
  const char* marker = getenv("KIBO_TEST_FAIL_WHILE");
  if (!contains(from, part) && !contains(to, part)) return 0;
  struct stat st;
  return marker != NULL && stat(marker, &st) == 0;
}

static void before_rename(const char* from) {
  if (ends_with(from, getenv("KIBO_TEST_PAUSE_BEFORE_RENAME"))) hold();
}

static void after_rename(const char* from, const char* to) {
  if (ends_with(from, getenv("KIBO_TEST_PAUSE_AFTER_RENAME")) ||
      ends_with(to, getenv("KIBO_TEST_PAUSE_AFTER_RENAME_TO"))) {
    hold();
  }
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  static renameat2_fn real = NULL;
  if (real == NULL) real = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
  if (refused_rename(oldpath, newpath)) {
    errno = EROFS;
    return -1;
  }
  before_rename(oldpath);
  const int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (rc == 0) after_rename(oldpath, newpath);
  return rc;
}

int rename(const char* oldpath, const char* newpath) {
  static rename_fn real = NULL;
  if (real == NULL) real = (rename_fn)dlsym(RTLD_NEXT, "rename");
  if (refused_rename(oldpath, newpath)) {
    errno = EROFS;
    return -1;
  }
  before_rename(oldpath);
  const int rc = real(oldpath, newpath);
  if (rc == 0) after_rename(oldpath, newpath);
  return rc;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static write_fn real = NULL;
  if (real == NULL) real = (write_fn)dlsym(RTLD_NEXT, "write");
  const ssize_t n = real(fd, buf, count);
  const char* begins = getenv("KIBO_TEST_PAUSE_AFTER_WRITE");
  if (n > 0 && begins != NULL && begins[0] != '\0' && count >= strlen(begins) &&
      memcmp(buf, begins, strlen(begins)) == 0) {
    hold();
  }
  return n;
}

static int refused_removal(const char* path) {
  if (!ends_with(path, getenv("KIBO_TEST_FAIL_UNLINK"))) return 0;
  errno = EBUSY;
  return 1;
}

int unlink(const char* path) {
  static unlink_fn real = NULL;
  if (real == NULL) real = (unlink_fn)dlsym(RTLD_NEXT, "unlink");
  if (refused_removal(path)) return -1;
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static unlinkat_fn real = NULL;
  if (real == NULL) real = (unlinkat_fn)dlsym(RTLD_NEXT, "unlinkat");
  if (refused_removal(path)) return -1;
  return real(dirfd, path, flags);
}

int remove(const char* path) {
  static unlink_fn real = NULL;
  if (real == NULL) real = (unlink_fn)dlsym(RTLD_NEXT, "remove");
  if (refused_removal(path)) return -1;
  return real(path);
}
