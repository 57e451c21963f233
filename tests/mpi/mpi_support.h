// What the MPI test programs share: a check that counts failures per
// process, standard error captured around a call, the communicator of the
// first m processes, and the slice of a packed problem that one process
// holds.
#ifndef BLOCKLASSO_TESTS_MPI_SUPPORT_H
#define BLOCKLASSO_TESTS_MPI_SUPPORT_H

#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mpi_support {

inline int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
inline int world_size() {
  int s = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

inline int& failures() {
  static int count = 0;
  return count;
}

inline void check(bool ok, const std::string& what) {
  if (ok) return;
  if (++failures() <= 20) std::printf("rank %d: FAILED: %s\n", world_rank(), what.c_str());
  std::fflush(stdout);
}

// 0 when no process failed a check: the exit status of main.
inline int finish(const char* name) {
  int mine = failures(), total = 0;
  MPI_Allreduce(&mine, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (world_rank() == 0)
    std::printf("%s on %d processes: %s (%d failed checks)\n", name, world_size(),
                total ? "FAILED" : "passed", total);
  MPI_Finalize();
  return total ? 1 : 0;
}

// What fn wrote to standard error.
template <class Fn>
std::string capture_stderr(Fn fn) {
  std::fflush(stderr);
  char path[] = "/tmp/blocklasso_mpi_errXXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  close(fd);
  unlink(path);
  return text;
}

inline int lines(const std::string& s) {
  int count = 0;
  for (char c : s) count += c == '\n';
  return count;
}

// The first m processes of the world, as a communicator (MPI_COMM_NULL on
// the others); free with MPI_Comm_free where not null.
inline MPI_Comm first_processes(int m) {
  MPI_Comm c;
  MPI_Comm_split(MPI_COMM_WORLD, world_rank() < m ? 0 : MPI_UNDEFINED, world_rank(), &c);
  return c;
}

// A packed problem (blocks one after another) and the part of it that one
// process holds: blocks k0 ... k1-1.
struct Packed {
  std::vector<double> y, X, w;
  std::vector<int> n_vec;
  int q = 0;
};

struct Part {
  std::vector<double> y, X, w;
  std::vector<int> n_vec;
  int n = 0, p = 0, bigK = 0, first = 0;
  long long row0 = 0;  // the first row of the part among all rows
};

inline Part part_of(const Packed& pk, int k0, int k1) {
  Part pt;
  long long row0 = 0;
  for (int k = 0; k < k0; ++k) row0 += pk.n_vec[k];
  long long rows = 0;
  for (int k = k0; k < k1; ++k) rows += pk.n_vec[k];
  pt.row0 = row0;
  pt.first = k0;
  pt.bigK = k1 - k0;
  pt.n = static_cast<int>(rows);
  pt.p = pt.bigK * pk.q;
  pt.n_vec.assign(pk.n_vec.begin() + k0, pk.n_vec.begin() + k1);
  pt.y.assign(pk.y.begin() + row0, pk.y.begin() + row0 + rows);
  pt.X.assign(pk.X.begin() + row0 * pk.q, pk.X.begin() + (row0 + rows) * pk.q);
  pt.w.assign(pk.w.begin() + static_cast<long long>(k0) * pk.q,
              pk.w.begin() + static_cast<long long>(k1) * pk.q);
  if (pt.y.empty()) pt.y.push_back(0.0);
  if (pt.X.empty()) pt.X.push_back(0.0);
  if (pt.w.empty()) pt.w.push_back(0.0);
  return pt;
}

inline bool same_bits(const double* a, const double* b, size_t count) {
  return count == 0 || std::memcmp(a, b, sizeof(double) * count) == 0;
}

}  // namespace mpi_support

#endif  // BLOCKLASSO_TESTS_MPI_SUPPORT_H
