/* insn_count: a qemu user-mode TCG plugin that counts the guest instructions each guest thread executes, and
 * optionally each guest function, for bench/pi_cost (the station's instructions per second of sound on an
 * emulated arm64, converted to Raspberry Pi cores).
 *
 *   qemu-aarch64 -plugin insn_count.so,out=COUNTS[,fifo=TRIGGER][,functions=on][,tag=TEXT...] PROGRAM ARGS...
 *
 * out=FILE      where the counts go: one snapshot at exit, and one per line written to the trigger.
 * fifo=FIFO     a named pipe; each line written to it takes a snapshot labelled with that line, so a caller can
 *               count a window of the run (the difference of two snapshots) without stopping the program.
 * functions=on  also count per guest function: the program's own symbols, and "[libm.so.6]" and the like for code
 *               of libraries, whose symbols qemu does not load.
 * tag=TEXT      (repeatable, at most 63) a thread is tagged with the first TEXT found in the guest symbol of a
 *               block it runs: give the thread entry functions (th_Detect) to tell unnamed threads apart.
 *
 * A snapshot is written as tab-separated lines, the last of them "total":
 *   snapshot LABEL MONOTONIC_S
 *   thread   LABEL SLOT TID INSTRUCTIONS COMM TAG      (one per guest thread seen so far; TAG "-" if none)
 *   function LABEL INSTRUCTIONS NAME                   (functions=on: every function run so far, all threads)
 *   total    LABEL INSTRUCTIONS                        (every thread, and any beyond the slots)
 * Slot 0 is the first thread that ran guest code, the main thread. COMM is the host thread's name, which is the
 * guest's own (qemu user mode passes prctl and /proc/self/task/TID/comm through); a thread gone before the
 * snapshot keeps the last name seen. Function names are as the symbol table has them (mangled).
 *
 * Counting: a callback per executed translation block adds the block's instruction count to the running thread's
 * own slot (and to that thread's count of the block's function); each slot has a single writer, so the counts stay
 * exact with any number of guest threads running at once (an inline add on one shared counter would lose updates
 * between threads). A block belongs to the function of its first instruction. A block left early by a fault counts
 * whole; with user-mode programs that is a rounding error. A guest fork is not followed.
 *
 * Threads: qemu's guest threads run tb_trans and tb_exec (each on its own slot) and the atexit snapshot; the
 * trigger thread, started here with every signal blocked so qemu's signal handling never lands on it, takes the
 * triggered snapshots. Snapshots are serialised by snap_lock, additions to the function table by fn_lock. */
#define _GNU_SOURCE
#include "qemu_plugin_api.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = ORMELIN_QEMU_PLUGIN_VERSION;

/* A block's callback datum: instructions << kCountShift | function << kTagBits | tag. */
enum {
  kMaxSlots = 1024, /* guest threads with a count of their own; later ones share the overflow count */
  kTagBits = 6,
  kMaxTags = (1 << kTagBits) - 1, /* tag 0: none */
  kFnBits = 16,
  kMaxFunctions = 1 << kFnBits, /* function 0 collects any beyond the table */
  kCountShift = kTagBits + kFnBits,
  kFnHashSize = 2 * kMaxFunctions, /* open addressing, at most half full */
  kMaxLibs = 512,
  kNameLen = 32,
  kLabelLen = 64,
};

/* One guest thread's counts. Written only by that thread (tb_exec); read by the snapshots. One cache line each, so
 * threads on different host cores never share a line they write. */
struct thread_slot {
  _Atomic uint64_t count;      /* instructions; owner stores relaxed, snapshots load relaxed */
  _Atomic unsigned tag;        /* first tag seen (1-based), 0 none; owner stores relaxed once, snapshots relaxed */
  _Atomic int ready;           /* 1 once tid and fn_counts are set; owner stores release, snapshots load acquire */
  pid_t tid;                   /* host (= guest) thread id, written once before ready */
  _Atomic uint64_t *fn_counts; /* kMaxFunctions counts (functions=on), set once before ready; elements as count */
  char name[kNameLen];         /* last name seen by a snapshot; snapshots only, under snap_lock */
} __attribute__((aligned(64)));

static struct thread_slot slots[kMaxSlots];
static _Atomic unsigned slots_claimed;   /* next slot number; guest threads fetch_add relaxed, snapshots acquire */
static _Atomic uint64_t overflow_count;  /* threads beyond kMaxSlots, many writers: atomic adds */
static struct thread_slot overflow_mark; /* the address tls_slot holds for those threads; never written */
static _Thread_local struct thread_slot *tls_slot; /* the running guest thread's slot, claimed on its first block */

static char tags[kMaxTags][kLabelLen];
static unsigned n_tags;

/* The function table (functions=on). Names are appended under fn_lock and published by a release store of
 * n_functions; snapshots load it with acquire and read only the names below it. Keys and the library ranges are
 * used under fn_lock only. */
static bool count_functions;
static pthread_mutex_t fn_lock = PTHREAD_MUTEX_INITIALIZER;
static const char *fn_names[kMaxFunctions];
static _Atomic unsigned n_functions;
struct fn_key {
  const void *key; /* the symbol text's address (qemu keeps one copy per symbol), or a library's name */
  unsigned index;
};
static struct fn_key *fn_hash; /* kFnHashSize entries */
struct lib_range {
  uintptr_t start;
  uintptr_t end;
  unsigned index; /* its function number */
};
static struct lib_range libs[kMaxLibs];
static unsigned n_libs;

static pthread_mutex_t snap_lock = PTHREAD_MUTEX_INITIALIZER;
static FILE *out; /* under snap_lock; NULL after the exit snapshot */

static int trigger_fd = -1;         /* the fifo, opened read-write so it never reports an end and never blocks */
static int quit_pipe[2] = {-1, -1}; /* written once by the atexit callback to end the trigger thread */
static pthread_t trigger_thread;
static bool trigger_running;

/* Set-up errors go to standard error: qemu user mode shows qemu_plugin_outs text only with -d plugin. */
static void say(const char *fmt, const char *a, const char *b) {
  char line[512];
  snprintf(line, sizeof line, fmt, a, b);
  fputs(line, stderr);
}

static struct thread_slot *claim_slot(void) {
  /* Relaxed: the number only has to be unique; the slot is published by its own release store below. */
  const unsigned i = atomic_fetch_add_explicit(&slots_claimed, 1, memory_order_relaxed);
  if (i >= kMaxSlots) {
    tls_slot = &overflow_mark;
    return tls_slot;
  }
  struct thread_slot *s = &slots[i];
  s->tid = (pid_t)syscall(SYS_gettid);
  if (count_functions) {
    /* Zeroed pages are mapped on first touch: a thread pays only for the functions it runs. Without memory the
     * thread is counted whole but not per function. */
    s->fn_counts = calloc(kMaxFunctions, sizeof(uint64_t));
  }
  atomic_store_explicit(&s->ready, 1, memory_order_release);
  tls_slot = s;
  return s;
}

/* Guest thread, once per executed block. */
static void tb_exec(unsigned int vcpu_index, void *datum) {
  (void)vcpu_index; /* vCPU numbers are reused as guest threads come and go; the host thread is the identity */
  struct thread_slot *s = tls_slot;
  if (__builtin_expect(s == NULL, 0)) {
    s = claim_slot();
  }
  const uintptr_t d = (uintptr_t)datum;
  const uint64_t n = d >> kCountShift;
  if (__builtin_expect(s == &overflow_mark, 0)) {
    atomic_fetch_add_explicit(&overflow_count, n, memory_order_relaxed);
    return;
  }
  /* Single writer: a plain load and store, atomic only so that a snapshot never reads a torn value. */
  atomic_store_explicit(&s->count, atomic_load_explicit(&s->count, memory_order_relaxed) + n, memory_order_relaxed);
  if (s->fn_counts != NULL) {
    _Atomic uint64_t *c = &s->fn_counts[(d >> kTagBits) & (kMaxFunctions - 1)];
    atomic_store_explicit(c, atomic_load_explicit(c, memory_order_relaxed) + n, memory_order_relaxed);
  }
  const unsigned tag = (unsigned)(d & kMaxTags);
  if (tag != 0 && atomic_load_explicit(&s->tag, memory_order_relaxed) == 0) {
    atomic_store_explicit(&s->tag, tag, memory_order_relaxed);
  }
}

/* Under fn_lock: the function number of `key`, added with `name` (copied) when new; 0 when the table is full. */
static unsigned fn_index(const void *key, const char *name) {
  size_t h = ((uintptr_t)key >> 3) * 0x9E3779B97F4A7C15ull % kFnHashSize;
  while (fn_hash[h].key != NULL) {
    if (fn_hash[h].key == key) {
      return fn_hash[h].index;
    }
    h = (h + 1) % kFnHashSize;
  }
  const unsigned i = atomic_load_explicit(&n_functions, memory_order_relaxed);
  char *copy = i < kMaxFunctions ? strdup(name) : NULL;
  if (copy == NULL) {
    return 0;
  }
  fn_names[i] = copy;
  fn_hash[h].key = key;
  fn_hash[h].index = i;
  atomic_store_explicit(&n_functions, i + 1, memory_order_release);
  return i;
}

/* Under fn_lock: re-reads the file mappings of the process (host addresses) into libs. */
static void read_libs(void) {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == NULL) {
    return;
  }
  n_libs = 0;
  char line[1024];
  while (n_libs < kMaxLibs && fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[8] = "";
    int path_at = 0;
    /* Every file mapping, whatever its permissions: qemu maps guest code readable only (it runs translations),
     * and a guest address never falls inside one of qemu's own mappings. */
    if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3 || path_at <= 0 ||
        line[path_at] != '/') {
      continue;
    }
    char *path = line + path_at;
    path[strcspn(path, "\n")] = '\0';
    const char *base = strrchr(path, '/');
    char name[256];
    snprintf(name, sizeof name, "[%s]", base != NULL ? base + 1 : path);
    /* Libraries are keyed by their name's first copy in the table, so each is one entry however often mapped. */
    unsigned index = 0;
    const unsigned n = atomic_load_explicit(&n_functions, memory_order_relaxed);
    for (unsigned k = 1; k < n && index == 0; ++k) {
      if (fn_names[k][0] == '[' && strcmp(fn_names[k], name) == 0) {
        index = k;
      }
    }
    if (index == 0) {
      static char lib_keys[kMaxLibs]; /* one distinct address per library added */
      static unsigned n_lib_keys;
      if (n_lib_keys < kMaxLibs) {
        index = fn_index(&lib_keys[n_lib_keys++], name);
      }
    }
    libs[n_libs++] = (struct lib_range){start, end, index};
  }
  fclose(maps);
}

/* Under fn_lock: the function number of code at host address `haddr` that has no symbol: its file's. */
static unsigned lib_index(uintptr_t haddr) {
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned k = 0; k < n_libs; ++k) {
      if (haddr >= libs[k].start && haddr < libs[k].end) {
        return libs[k].index;
      }
    }
    if (pass == 0) {
      read_libs(); /* a library loaded since the last look */
    }
  }
  return 1;
}

/* Translation (any guest thread, once per block translated). */
static void tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  unsigned tag = 0;
  unsigned fn = 0;
  if (n > 0 && (n_tags > 0 || count_functions)) {
    const struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
    const char *symbol = qemu_plugin_insn_symbol(first);
    for (unsigned k = 0; symbol != NULL && k < n_tags; ++k) {
      if (strstr(symbol, tags[k]) != NULL) {
        tag = k + 1;
        break;
      }
    }
    if (count_functions) {
      pthread_mutex_lock(&fn_lock);
      fn = symbol != NULL ? fn_index(symbol, symbol) : lib_index((uintptr_t)qemu_plugin_insn_haddr(first));
      pthread_mutex_unlock(&fn_lock);
    }
  }
  const uintptr_t datum = ((uintptr_t)n << kCountShift) | ((uintptr_t)fn << kTagBits) | tag;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, tb_exec, QEMU_PLUGIN_CB_NO_REGS, (void *)datum);
}

/* Copies text into a tab-separated field: whitespace becomes '_', empty becomes "-". */
static void field_copy(char *dst, size_t size, const char *src) {
  size_t i = 0;
  for (; src[i] != '\0' && i + 1 < size; ++i) {
    const char c = src[i];
    dst[i] = (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? '_' : c;
  }
  dst[i] = '\0';
  if (i == 0 && size > 1) {
    dst[0] = '-';
    dst[1] = '\0';
  }
}

/* Under snap_lock: refreshes a slot's name from /proc while its thread lives. */
static void refresh_name(struct thread_slot *s) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", (int)s->tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (s->name[0] == '\0') {
      strcpy(s->name, "ended");
    }
    return;
  }
  char text[kNameLen];
  const ssize_t r = read(fd, text, sizeof text - 1);
  close(fd);
  if (r > 0) {
    text[r] = '\0';
    text[strcspn(text, "\n")] = '\0';
    field_copy(s->name, sizeof s->name, text);
  }
}

/* Under snap_lock: one "function" line per function with a count, summed over the `n` published slots. */
static void write_functions(const char *label, unsigned n) {
  const unsigned nf = atomic_load_explicit(&n_functions, memory_order_acquire);
  for (unsigned f = 0; f < nf; ++f) {
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (atomic_load_explicit(&slots[i].ready, memory_order_acquire) && slots[i].fn_counts != NULL) {
        sum += atomic_load_explicit(&slots[i].fn_counts[f], memory_order_relaxed);
      }
    }
    if (sum != 0) {
      fprintf(out, "function\t%s\t%llu\t%s\n", label, (unsigned long long)sum, fn_names[f]);
    }
  }
}

/* Any thread: writes one snapshot labelled `label`. */
static void write_snapshot(const char *label) {
  char safe[kLabelLen];
  field_copy(safe, sizeof safe, label);
  pthread_mutex_lock(&snap_lock);
  if (out == NULL) {
    pthread_mutex_unlock(&snap_lock);
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(out, "snapshot\t%s\t%lld.%06ld\n", safe, (long long)now.tv_sec, now.tv_nsec / 1000);
  const unsigned claimed = atomic_load_explicit(&slots_claimed, memory_order_acquire);
  const unsigned n = claimed < kMaxSlots ? claimed : kMaxSlots;
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i) {
    struct thread_slot *s = &slots[i];
    if (!atomic_load_explicit(&s->ready, memory_order_acquire)) {
      continue; /* claimed this instant; its first block is not counted yet */
    }
    const uint64_t c = atomic_load_explicit(&s->count, memory_order_relaxed);
    const unsigned tag = atomic_load_explicit(&s->tag, memory_order_relaxed);
    refresh_name(s);
    total += c;
    fprintf(out, "thread\t%s\t%u\t%d\t%llu\t%s\t%s\n", safe, i, (int)s->tid, (unsigned long long)c, s->name,
            tag != 0 ? tags[tag - 1] : "-");
  }
  const uint64_t extra = atomic_load_explicit(&overflow_count, memory_order_relaxed);
  if (claimed > kMaxSlots) {
    fprintf(out, "thread\t%s\t%u\t0\t%llu\toverflow\t-\n", safe, (unsigned)kMaxSlots, (unsigned long long)extra);
  }
  total += extra;
  if (count_functions) {
    write_functions(safe, n);
  }
  fprintf(out, "total\t%s\t%llu\n", safe, (unsigned long long)total);
  fflush(out);
  pthread_mutex_unlock(&snap_lock);
}

/* Trigger thread: one snapshot per line read from the fifo, until the quit pipe is written. */
static void *trigger_loop(void *unused) {
  (void)unused;
  char buf[256];
  size_t used = 0;
  for (;;) {
    struct pollfd fds[2] = {{trigger_fd, POLLIN, 0}, {quit_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    const ssize_t r = read(trigger_fd, buf + used, sizeof buf - 1 - used);
    if (r <= 0) {
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      break;
    }
    used += (size_t)r;
    char *start = buf;
    char *nl;
    while ((nl = memchr(start, '\n', (size_t)(buf + used - start))) != NULL) {
      *nl = '\0';
      write_snapshot(start);
      start = nl + 1;
    }
    used = (size_t)(buf + used - start);
    memmove(buf, start, used);
    if (used == sizeof buf - 1) { /* a line longer than any label: take it as it is */
      buf[used] = '\0';
      write_snapshot(buf);
      used = 0;
    }
  }
  return NULL;
}

/* The guest thread that ends the program, with the others halted by qemu. */
static void at_exit(qemu_plugin_id_t id, void *unused) {
  (void)id;
  (void)unused;
  write_snapshot("exit");
  if (trigger_running) {
    const char q = 'q';
    if (write(quit_pipe[1], &q, 1) == 1) {
      pthread_join(trigger_thread, NULL);
    }
    trigger_running = false;
  }
  pthread_mutex_lock(&snap_lock);
  if (out != NULL) {
    fclose(out);
    out = NULL;
  }
  pthread_mutex_unlock(&snap_lock);
}

static int start_trigger(const char *path) {
  trigger_fd = open(path, O_RDWR | O_CLOEXEC);
  if (trigger_fd < 0) {
    say("insn_count: cannot open the trigger fifo %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(trigger_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    say("insn_count: the trigger %s is not a named pipe (make it with mkfifo)%s\n", path, "");
    return -1;
  }
  if (pipe2(quit_pipe, O_CLOEXEC) != 0) {
    say("insn_count: cannot make the quit pipe: %s%s\n", strerror(errno), "");
    return -1;
  }
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old); /* the new thread inherits a full mask */
  const int err = pthread_create(&trigger_thread, NULL, trigger_loop, NULL);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  if (err != 0) {
    say("insn_count: cannot start the trigger thread: %s%s\n", strerror(err), "");
    return -1;
  }
  trigger_running = true;
  return 0;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
  const char *out_path = NULL;
  const char *fifo_path = NULL;
  for (int i = 0; i < argc; ++i) {
    const char *a = argv[i];
    if (strncmp(a, "out=", 4) == 0 && a[4] != '\0') {
      out_path = a + 4;
    } else if (strncmp(a, "fifo=", 5) == 0 && a[5] != '\0') {
      fifo_path = a + 5;
    } else if (strcmp(a, "functions=on") == 0 || strcmp(a, "functions=off") == 0) {
      count_functions = a[11] == 'n';
    } else if (strncmp(a, "tag=", 4) == 0 && a[4] != '\0' && strlen(a + 4) < kLabelLen) {
      if (n_tags == kMaxTags) {
        say("insn_count: more than %s tags%s\n", "63", "");
        return -1;
      }
      field_copy(tags[n_tags++], kLabelLen, a + 4);
    } else {
      say("insn_count: unknown or empty argument '%s' (out=FILE, fifo=FIFO, functions=on|off, tag=TEXT of at most "
          "63 characters)%s\n",
          a, "");
      return -1;
    }
  }
  if (out_path == NULL) {
    say("insn_count: out=FILE is required%s%s\n", "", "");
    return -1;
  }
  if (count_functions) {
    fn_hash = calloc(kFnHashSize, sizeof *fn_hash);
    if (fn_hash == NULL) {
      say("insn_count: no memory for the function table%s%s\n", "", "");
      return -1;
    }
    static const char other[] = "(functions beyond the table)";
    static const char unmapped[] = "(code outside any mapped file)";
    pthread_mutex_lock(&fn_lock);
    fn_index(other, other);       /* number 0: where tb_trans puts what has no number */
    fn_index(unmapped, unmapped); /* number 1: no symbol and no file (generated code) */
    pthread_mutex_unlock(&fn_lock);
  }
  out = fopen(out_path, "we");
  if (out == NULL) {
    say("insn_count: cannot write %s: %s\n", out_path, strerror(errno));
    return -1;
  }
  fprintf(out, "target\t%s\n", info != NULL && info->target_name != NULL ? info->target_name : "-");
  fflush(out);
  if (fifo_path != NULL && start_trigger(fifo_path) != 0) {
    fclose(out);
    out = NULL;
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, tb_trans);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
