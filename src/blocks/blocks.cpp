// The block table of a call (blocks.h).
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "blocks/blocks.h"

#include "blocklasso.h"
#include "path/path.h"
#include "threads/threads.h"

namespace blblocks {

void build(Table& t, const int* rows, int count, int q, int* first) {
  // Clears what an earlier decide_forms left in the table, so that call has to come after this
  // one.
  t = Table{};
  t.rows = rows;
  t.count = count;
  t.q = q;
  t.first = first;
  int row = 0;
  for (int k = 0; k < count; ++k) {
    // Rows {3, 0, 2} give first = {0, 3, 3, 5}: a block without rows starts where the next one
    // does.
    first[k] = row;
    row += rows[k];
    t.with_rows += rows[k] > 0;
    // Widened before the multiplication, so a large rows x q cannot overflow int.
    t.work += static_cast<std::int64_t>(rows[k]) * q;
  }
  first[count] = row;
  t.rows_used = row;
}

void decide_forms(Table& t, int* form) {
  t.form = form;
  for (int k = 0; k < t.count; ++k) {
    const int n = t.rows[k];
    form[k] = n > 0 && t.q > 0 && blpath::use_gram(n, t.q) ? 1 : 0;
    if (n > t.most_rows) t.most_rows = n;
    // The conditional picks which flag to set; a block without rows has form 0 yet sets neither.
    if (n > 0) (form[k] ? t.any_gram : t.any_residual) = true;
    if (n > t.most_residual_rows && !form[k]) t.most_residual_rows = n;
  }
}

int block_threads(const Table& t) {
  return t.q > 0 ? blthreads::threads_for_work(t.work, t.with_rows) : 1;
}

void cut(const Table& t, int ranges, int* bound) {
  if (ranges > 1) {
    blthreads::cut_ranges(t.rows, t.count, ranges, bound);
  } else {
    bound[0] = 0;
    bound[1] = t.count;
  }
}

int thread_reason(int used, int pieces, int piece_reason) {
  const blthreads::Policy policy = blthreads::current_policy();
  // Tested first, so the policy's reason wins a tie: 4 threads on 4 pieces under a policy of 4
  // give policy.reason, not piece_reason.
  if (used == policy.threads) return policy.reason;
  if (used == pieces) return piece_reason;
  return BLOCKLASSO_THREADS_SMALL_WORK;
}

}  // namespace blblocks
