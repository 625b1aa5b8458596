/* Guest program of bench/qemu_insn_count/selftest (built for arm64): THREADS workers each run spin_worker, a loop
 * of exactly two instructions per turn, TURNS times, name themselves "spin-K", and wait on a barrier while the
 * main thread asks the plugin for a snapshot "mid" through the fifo and waits until it is written, so that the
 * snapshot sees every worker alive and finished spinning.
 *   spin THREADS TURNS FIFO COUNTS */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kMaxThreads = 64 };

static long turns;
static pthread_barrier_t spun;    /* workers done spinning, main about to take the snapshot */
static pthread_barrier_t counted; /* the snapshot is written: workers may end */

__attribute__((noinline)) void spin_worker(long n) {
#if defined(__aarch64__)
  __asm__ volatile("1: subs %0, %0, #1\n\tb.ne 1b\n" : "+r"(n) : : "cc");
#else
#error "spin.c is an arm64 guest program"
#endif
}

static void *worker(void *arg) {
  char name[16];
  snprintf(name, sizeof name, "spin-%d", (int)(long)arg);
  pthread_setname_np(pthread_self(), name);
  spin_worker(turns);
  pthread_barrier_wait(&spun);
  pthread_barrier_wait(&counted);
  return NULL;
}

/* True once COUNTS holds the line "total\tmid\t...". */
static int snapshot_written(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    return 0;
  }
  char line[512];
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != NULL) {
    found = strncmp(line, "total\tmid\t", 10) == 0;
  }
  fclose(f);
  return found;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: spin THREADS TURNS FIFO COUNTS\n");
    return 2;
  }
  const int n = atoi(argv[1]);
  turns = atol(argv[2]);
  if (n < 1 || n > kMaxThreads || turns < 1) {
    fprintf(stderr, "spin: THREADS 1..%d, TURNS >= 1\n", kMaxThreads);
    return 2;
  }
  pthread_barrier_init(&spun, NULL, (unsigned)n + 1);
  pthread_barrier_init(&counted, NULL, (unsigned)n + 1);
  pthread_t t[kMaxThreads];
  for (int i = 0; i < n; ++i) {
    if (pthread_create(&t[i], NULL, worker, (void *)(long)i) != 0) {
      fprintf(stderr, "spin: cannot start a thread\n");
      return 1;
    }
  }
  pthread_barrier_wait(&spun);
  const int fd = open(argv[3], O_WRONLY);
  if (fd < 0 || write(fd, "mid\n", 4) != 4) {
    fprintf(stderr, "spin: cannot write the fifo %s\n", argv[3]);
    return 1;
  }
  close(fd);
  /* The plugin writes the snapshot on its own thread; a test program may wait for a file by looking again. */
  for (int tries = 0; !snapshot_written(argv[4]); ++tries) {
    if (tries == 1000) {
      fprintf(stderr, "spin: no snapshot \"mid\" in %s\n", argv[4]);
      return 1;
    }
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  pthread_barrier_wait(&counted);
  for (int i = 0; i < n; ++i) {
    pthread_join(t[i], NULL);
  }
  return 0;
}
