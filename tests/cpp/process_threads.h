// The number of threads this process runs (the library's workers among
// them), as the kernel lists them in /proc/self/task: the thread tests
// check that a fit really started workers, or started none.
#ifndef BLOCKLASSO_TESTS_PROCESS_THREADS_H
#define BLOCKLASSO_TESTS_PROCESS_THREADS_H

#include <dirent.h>

inline int process_threads() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count;
}

#endif
