/* The soak's slowed delete: preloaded into the program it drives, this holds every rename whose
 * target lies in a songs folder's ".deleted-" name (the one rename by which a delete moves a song's
 * folder aside, under the song-index lock) for as long as the file that NUSK_SOAK_SLOW_RENAME
 * names exists, at most 20 s. While it holds one it keeps the file of that name with ".held"
 * added, so the soak knows the lock is taken. Without that variable, or without the file, every
 * rename goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void hold_if_asked(const char* target) {
  const char* flag = getenv("NUSK_SOAK_SLOW_RENAME");
  if (flag == NULL || target == NULL || strstr(target, "/songs/.deleted-") == NULL) return;
  if (access(flag, F_OK) != 0) return;
  char held[4096];
  if (snprintf(held, sizeof held, "%s.held", flag) >= (int)sizeof held) return;
  const int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  const struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 2000 && access(flag, F_OK) == 0; ++i) nanosleep(&step, NULL);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  hold_if_asked(to);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  hold_if_asked(to);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  hold_if_asked(to);
  return real(from_dir, from, to_dir, to, flags);
}
