/*
 *  blocklasso: where the library's text goes (hvutil_output.h), and in the
 *  R package's build the guarded calls of hvutil_host.h
 *
 *  CMAKE LIBRARY
 *
 *    The process's standard streams: print_text and print_line write to
 *    standard output (print_line flushes), error_line writes one line to
 *    standard error. Nothing is held; the fatal reporter (hvutil_fatal.cpp)
 *    writes its own three lines and ends the process.
 *
 *  R PACKAGE (BLOCKLASSO_R_PACKAGE)
 *
 *    Nothing is written to the process's streams and nothing ends the
 *    process. On R's thread outside a guarded call, text goes at once to
 *    R's console (Rprintf, REprintf). Inside a guarded call, or on any
 *    other thread (a worker of the library's pool), it is held under a
 *    lock and handed to the package once the call returns
 *    (blocklasso_host_take): R's console and R's warnings may be used from
 *    R's thread only, and a warning can turn into an error that must not
 *    jump over the library's frames.
 *
 *    Refusal lines are held once each: a path that overflows at a hundred
 *    lambda values says so once. They are handed over in the order of
 *    their text, so that what the user sees does not depend on the
 *    threads: at a given thread count the lines of a fit are always the
 *    same, but which worker writes first is not.
 *
 *    The heap. host_block puts a link of two pointers (16 bytes, the
 *    alignment malloc promises, so the caller's block keeps it) ahead of
 *    every block. A block taken inside a guarded call is linked into that
 *    call's list, which belongs to the thread (thread_local: workers take
 *    nothing from the heap, and the calling thread is the only one that
 *    lists); host_release unlinks it. On a fatal condition end_call gives
 *    back every block still listed, leaves the call and jumps to the
 *    package's setjmp. When a call leaves normally, whatever is still
 *    listed is unlinked and stays with whoever holds it.
 *
 *    A fatal condition outside any guarded call on R's thread (a C or C++
 *    caller of the exported routines that R did not reach through the
 *    package) raises the R error directly; nothing is given back, as there
 *    is no call to know the blocks of. On any other thread there is no
 *    way back to R: the library takes every heap block on the calling
 *    thread before its workers start (threads.h), so this cannot happen
 *    from the library's own code; for a caller's thread of its own the
 *    three lines of the CMake library go to file descriptor 2 and the
 *    process ends by SIGABRT.
 */
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include "hvutil/hvutil_output.h"

#include <cstdarg>
#include <cstdio>

#if defined(BLOCKLASSO_R_PACKAGE)
#define R_NO_REMAP
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <R_ext/Error.h>
#include <R_ext/Print.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "hvutil/hvutil_host.h"
#endif

namespace hvutil_output {

#if !defined(BLOCKLASSO_R_PACKAGE)

void print_text(const char* text) { std::fputs(text, stdout); }

void print_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void error_line(const char* entry, const char* why) { std::fprintf(stderr, "%s: %s\n", entry, why); }

#else  // BLOCKLASSO_R_PACKAGE

namespace {

constexpr int kOutput = 0;  // kinds of held text, as hvutil_host.h numbers them
constexpr int kLine = 1;

// R's thread, recorded as the package loads (a forked child's only thread
// is the one that forked, so the record holds there too).
pthread_t g_r_thread;
bool g_attached = false;

bool on_r_thread() { return g_attached && pthread_equal(pthread_self(), g_r_thread) != 0; }

// A heap block's link; alignas keeps the block behind it aligned as malloc's.
struct alignas(alignof(std::max_align_t)) Link {
  Link* prev;  // the link before, or the call's head; null: not listed
  Link* next;
};
static_assert(sizeof(Link) % alignof(std::max_align_t) == 0, "blocks stay aligned");

// This thread's guarded call: where to jump, and its listed blocks.
struct Guard {
  std::jmp_buf* jump;  // null: no guarded call
  Link head;
};
thread_local Guard t_guard;
thread_local char t_fatal[1024];

void unlist_all(bool release) {
  Link* l = t_guard.head.next;
  while (l != nullptr) {
    Link* next = l->next;
    if (release) {
      std::free(l);
    } else {
      l->prev = nullptr;
      l->next = nullptr;
    }
    l = next;
  }
  t_guard.head.next = nullptr;
}

// Held text, oldest first.
pthread_mutex_t g_held_lock = PTHREAD_MUTEX_INITIALIZER;
blocklasso_host_text* g_held = nullptr;
blocklasso_host_text* g_held_last = nullptr;

// Holds a copy of text; a line already held is not held twice. A copy the
// heap refuses is dropped: the text is a diagnostic, and the call's results
// (NaN) say what happened.
void hold(int kind, const char* text) {
  pthread_mutex_lock(&g_held_lock);
  bool held = false;
  if (kind == kLine)
    for (const blocklasso_host_text* t = g_held; t != nullptr && !held; t = t->next)
      held = t->kind == kLine && std::strcmp(t->text, text) == 0;
  if (!held) {
    const std::size_t length = std::strlen(text);
    auto* t = static_cast<blocklasso_host_text*>(std::malloc(sizeof(blocklasso_host_text) + length + 1));
    if (t != nullptr) {
      char* copy = reinterpret_cast<char*>(t + 1);
      std::memcpy(copy, text, length + 1);
      t->next = nullptr;
      t->kind = kind;
      t->text = copy;
      if (g_held_last != nullptr)
        g_held_last->next = t;
      else
        g_held = t;
      g_held_last = t;
    }
  }
  pthread_mutex_unlock(&g_held_lock);
}

bool at_once() { return on_r_thread() && t_guard.jump == nullptr; }

// Writes all of text to file descriptor 2, as far as it goes.
void write_stderr(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void print_text(const char* text) {
  if (at_once())
    Rprintf("%s", text);
  else
    hold(kOutput, text);
}

void print_line(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  print_text(line);
}

void error_line(const char* entry, const char* why) {
  char line[1024];
  std::snprintf(line, sizeof line, "%s: %s", entry, why);
  if (at_once())
    REprintf("%s\n", line);
  else
    hold(kLine, line);
}

void* host_block(std::size_t bytes) {
  Link* l = static_cast<Link*>(std::malloc(sizeof(Link) + bytes));
  if (l == nullptr) return nullptr;
  if (t_guard.jump != nullptr) {
    l->prev = &t_guard.head;
    l->next = t_guard.head.next;
    if (l->next != nullptr) l->next->prev = l;
    t_guard.head.next = l;
  } else {
    l->prev = nullptr;
    l->next = nullptr;
  }
  return l + 1;
}

void host_release(void* block) {
  Link* l = static_cast<Link*>(block) - 1;
  if (l->prev != nullptr) {
    l->prev->next = l->next;
    if (l->next != nullptr) l->next->prev = l->prev;
  }
  std::free(l);
}

void end_call(const char* text) {
  std::snprintf(t_fatal, sizeof t_fatal, "%s", text);
  if (t_guard.jump != nullptr) {
    std::jmp_buf* jump = t_guard.jump;
    unlist_all(true);
    t_guard.jump = nullptr;
    std::longjmp(*jump, 1);
  }
  if (on_r_thread()) Rf_error("%s", t_fatal);
  write_stderr("Halvic run-time error...\n");
  write_stderr(t_fatal);
  write_stderr("\n...now exiting to system...\n");
  signal(SIGABRT, SIG_DFL);
  for (;;) raise(SIGABRT);
}

#endif  // BLOCKLASSO_R_PACKAGE

}  // namespace hvutil_output

#if defined(BLOCKLASSO_R_PACKAGE)

using hvutil_output::t_guard;

extern "C" void blocklasso_host_attach(void) {
  hvutil_output::g_r_thread = pthread_self();
  hvutil_output::g_attached = true;
}

extern "C" void blocklasso_host_enter(jmp_buf* jump) {
  hvutil_output::unlist_all(false);  // a call R unwound without leaving: its blocks stay
  t_guard.jump = jump;
}

extern "C" void blocklasso_host_leave(void) {
  hvutil_output::unlist_all(false);
  t_guard.jump = nullptr;
}

extern "C" const char* blocklasso_host_fatal_text(void) { return hvutil_output::t_fatal; }

extern "C" blocklasso_host_text* blocklasso_host_take(void) {
  using hvutil_output::g_held;
  pthread_mutex_lock(&hvutil_output::g_held_lock);
  blocklasso_host_text* list = g_held;
  g_held = nullptr;
  hvutil_output::g_held_last = nullptr;
  pthread_mutex_unlock(&hvutil_output::g_held_lock);
  // The output text as written, then the lines ordered by their text:
  // each is inserted into its place in the ordered list of lines.
  blocklasso_host_text *out = nullptr, **out_end = &out, *lines = nullptr;
  while (list != nullptr) {
    blocklasso_host_text* t = list;
    list = list->next;
    t->next = nullptr;
    if (t->kind == hvutil_output::kOutput) {
      *out_end = t;
      out_end = &t->next;
    } else {
      blocklasso_host_text** at = &lines;
      while (*at != nullptr && std::strcmp((*at)->text, t->text) < 0) at = &(*at)->next;
      t->next = *at;
      *at = t;
    }
  }
  *out_end = lines;
  return out;
}

extern "C" void blocklasso_host_free(blocklasso_host_text* list) {
  while (list != nullptr) {
    blocklasso_host_text* next = list->next;
    std::free(list);
    list = next;
  }
}

extern "C" void blocklasso_host_report(const char* entry, const char* why) {
  hvutil_output::error_line(entry, why);
}

#endif  // BLOCKLASSO_R_PACKAGE
