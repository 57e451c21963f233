// The exchange of libblocklasso_mpi (blocklasso_mpi.cpp): the functions of
// ranks.h made of MPI calls, on a duplicate of the caller's communicator.
// Private to the library (and its tests, which compile it themselves).
#ifndef BLOCKLASSO_MPI_EXCHANGE_H
#define BLOCKLASSO_MPI_EXCHANGE_H

#include <mpi.h>

#include "ranks/ranks.h"

namespace blmpi {

constexpr int kText = 200;  // longest reason passed between processes

struct Exchange {
  MPI_Comm comm;
  int rank, size;
  char text[kText + 32];  // the agreed reason, "rank r: ..."
};

// The five functions of blocklasso_ranks, ctx an Exchange.
const char* agree(void* ctx, const char* why);
void gather(void* ctx, double own, double* all);
double fold_before(void* ctx);
double fold_total(void* ctx, double total);
void share(void* ctx, void* data, int bytes);

// One entry's exchange: a duplicate of the communicator whose Fortran
// handle is *comm_ptr, freed on destruction. ok is false (after one line
// naming entry) when MPI is not initialised.
struct Session {
  Exchange ex;
  blocklasso_ranks ranks;
  bool ok = false;
  Session(const char* entry, const int* comm_ptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

}  // namespace blmpi

#endif  // BLOCKLASSO_MPI_EXCHANGE_H
