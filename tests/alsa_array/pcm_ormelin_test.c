/*
 * A capture-only ALSA I/O plugin for the tests of the ALSA array source: a sound card that exists only in software.
 *
 * It paces capture in real time times `speed` (its hw pointer follows the monotonic clock; a timerfd ticking once
 * a period is its poll descriptor), offers the channels, rates and formats its configuration names (so that a
 * source's refusals can be provoked), and delivers silence: ALSA's own file plugin on top of it puts prepared
 * samples in their place. Faults on demand: one overrun (-EPIPE) at frame `xrun_at`, the device gone (-ENODEV)
 * from frame `fail_after` on, or gone while the file `gone_file` exists (opening fails then too, so a device can
 * be unplugged and plugged back).
 *
 *   pcm_type.ormelin_test { lib "/abs/path/libasound_module_pcm_ormelin_test.so" }
 *   pcm.NAME {
 *     type ormelin_test
 *     channels_min 4  channels_max 4     # capture channels offered (default 1 .. 8)
 *     rates [ 48000 ]                    # rates offered, or rate_min / rate_max (default 8000 .. 192000)
 *     formats [ "S32_LE" "S16_LE" ]      # sample formats offered (default S16_LE)
 *     speed 4                            # frames come this many times faster than real time (default 1)
 *     xrun_at 37500                      # one overrun once this many frames were produced (default never)
 *     fail_after 18750                   # the device is gone after this many frames (default never)
 *     gone_file "/tmp/x/unplugged"       # the device is gone while this file exists
 *   }
 *
 * Frames are counted over the whole life of the open PCM, across restarts after an overrun.
 */

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define MAX_LIST 16

typedef struct {
  snd_pcm_ioplug_t io;
  int timer_fd;
  double speed;
  long long xrun_at;    /* -1: never */
  long long fail_after; /* -1: never */
  char *gone_file;      /* NULL: none */
  int xrun_done;
  int running;
  struct timespec started;    /* monotonic time of the last start */
  long long base_frames;      /* frames produced by the runs before the current one */
  snd_pcm_uframes_t boundary; /* wrap point of the hw pointer (from the sw params) */
  snd_pcm_uframes_t avail_min;
} ormelin_test_t;

static int gone_file_present(const ormelin_test_t *t) {
  return t->gone_file != NULL && access(t->gone_file, F_OK) == 0;
}

/* Frames produced since the current start; the clock times rate times speed. */
static long long frames_since_start(const ormelin_test_t *t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double elapsed = (double)(now.tv_sec - t->started.tv_sec) + (double)(now.tv_nsec - t->started.tv_nsec) * 1e-9;
  const double frames = elapsed * (double)t->io.rate * t->speed;
  return frames > 0 ? (long long)frames : 0;
}

/* Frames since the current start, stopped at the failure point when there is one. */
static long long produced(const ormelin_test_t *t) {
  long long pos = frames_since_start(t);
  if (t->fail_after >= 0 && t->base_frames + pos > t->fail_after) {
    pos = t->fail_after - t->base_frames;
    if (pos < 0) {
      pos = 0;
    }
  }
  return pos;
}

static int device_gone(const ormelin_test_t *t) {
  return gone_file_present(t) || (t->fail_after >= 0 && t->base_frames + frames_since_start(t) >= t->fail_after);
}

static int arm_timer(ormelin_test_t *t, int on) {
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  if (on) {
    double period_s = (double)t->io.period_size / (double)t->io.rate / t->speed;
    if (period_s < 1e-4) {
      period_s = 1e-4;
    }
    when.it_interval.tv_sec = (time_t)period_s;
    when.it_interval.tv_nsec = (long)((period_s - (double)when.it_interval.tv_sec) * 1e9);
    when.it_value = when.it_interval;
  }
  return timerfd_settime(t->timer_fd, 0, &when, NULL) == 0 ? 0 : -errno;
}

static int ot_start(snd_pcm_ioplug_t *io) {
  ormelin_test_t *t = io->private_data;
  if (gone_file_present(t)) {
    return -ENODEV;
  }
  clock_gettime(CLOCK_MONOTONIC, &t->started);
  t->running = 1;
  return arm_timer(t, 1);
}

static int ot_stop(snd_pcm_ioplug_t *io) {
  ormelin_test_t *t = io->private_data;
  if (t->running) {
    t->base_frames += produced(t);
    t->running = 0;
  }
  return arm_timer(t, 0);
}

static int ot_prepare(snd_pcm_ioplug_t *io) {
  ormelin_test_t *t = io->private_data;
  if (gone_file_present(t)) {
    return -ENODEV;
  }
  return ot_stop(io); /* after an overrun the stream was never stopped: the frames of that run still count */
}

static snd_pcm_sframes_t ot_pointer(snd_pcm_ioplug_t *io) {
  ormelin_test_t *t = io->private_data;
  if (!t->running) {
    return 0;
  }
  const long long pos = produced(t);
  if (t->xrun_at >= 0 && !t->xrun_done && t->base_frames + pos >= t->xrun_at) {
    t->xrun_done = 1;
    return -EPIPE; /* the I/O plugin layer turns this into the XRUN state */
  }
  /* An unplugged card loses what it held; a failing one first lets the application read up to the failure. */
  if (gone_file_present(t) || (t->fail_after >= 0 && t->base_frames + (long long)io->appl_ptr >= t->fail_after)) {
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
  }
  return (snd_pcm_sframes_t)((snd_pcm_uframes_t)pos % t->boundary);
}

static snd_pcm_sframes_t ot_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
  return (snd_pcm_sframes_t)size;
}

static int ot_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
  ormelin_test_t *t = io->private_data;
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_uframes_t avail_min = 1;
  if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary > 0) {
    t->boundary = boundary;
  }
  if (snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0 && avail_min > 0) {
    t->avail_min = avail_min;
  }
  return 0;
}

static int ot_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
  ormelin_test_t *t = io->private_data;
  uint64_t ticks = 0;
  (void)pfd;
  (void)nfds;
  /* Empties the timer so that its descriptor is quiet until the next period. */
  if (read(t->timer_fd, &ticks, sizeof ticks) < 0 && errno != EAGAIN) {
    *revents = POLLERR;
    return 0;
  }
  *revents = 0;
  if (!t->running) {
    return 0;
  }
  if (io->state == SND_PCM_STATE_DISCONNECTED || io->state == SND_PCM_STATE_XRUN || device_gone(t)) {
    *revents = POLLIN | POLLERR;
    return 0;
  }
  const long long pos = produced(t);
  if (t->xrun_at >= 0 && !t->xrun_done && t->base_frames + pos >= t->xrun_at) {
    *revents = POLLIN | POLLERR;
    return 0;
  }
  const snd_pcm_uframes_t hw = (snd_pcm_uframes_t)pos % t->boundary;
  const snd_pcm_uframes_t avail = (hw + t->boundary - io->appl_ptr % t->boundary) % t->boundary;
  if (avail >= t->avail_min) {
    *revents = POLLIN;
  }
  return 0;
}

static int ot_close(snd_pcm_ioplug_t *io) {
  ormelin_test_t *t = io->private_data;
  close(t->timer_fd);
  free(t->gone_file);
  free(t);
  return 0;
}

static const snd_pcm_ioplug_callback_t ot_callback = {
    .start = ot_start,
    .stop = ot_stop,
    .pointer = ot_pointer,
    .transfer = ot_transfer,
    .close = ot_close,
    .sw_params = ot_sw_params,
    .prepare = ot_prepare,
    .poll_revents = ot_poll_revents,
};

/* A list of integers (`rates [ 44100 48000 ]`) into `out`; its length, or -EINVAL. */
static int read_int_list(snd_config_t *n, unsigned int *out) {
  snd_config_iterator_t i, next;
  int count = 0;
  if (snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND) {
    return -EINVAL;
  }
  snd_config_for_each(i, next, n) {
    long v = 0;
    if (count == MAX_LIST || snd_config_get_integer(snd_config_iterator_entry(i), &v) < 0 || v <= 0) {
      return -EINVAL;
    }
    out[count++] = (unsigned int)v;
  }
  return count;
}

/* A whole number written either way the configuration parser stores it (32-bit or 64-bit). */
static int read_frames(snd_config_t *n, long long *out) {
  long v = 0;
  if (snd_config_get_integer(n, &v) == 0) {
    *out = v;
    return 0;
  }
  return snd_config_get_integer64(n, out);
}

static int read_format_list(snd_config_t *n, unsigned int *out) {
  snd_config_iterator_t i, next;
  int count = 0;
  if (snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND) {
    return -EINVAL;
  }
  snd_config_for_each(i, next, n) {
    const char *name = NULL;
    if (count == MAX_LIST || snd_config_get_string(snd_config_iterator_entry(i), &name) < 0) {
      return -EINVAL;
    }
    const snd_pcm_format_t f = snd_pcm_format_value(name);
    if (f == SND_PCM_FORMAT_UNKNOWN) {
      SNDERR("ormelin_test: unknown format %s", name);
      return -EINVAL;
    }
    out[count++] = (unsigned int)f;
  }
  return count;
}

SND_PCM_PLUGIN_DEFINE_FUNC(ormelin_test) {
  snd_config_iterator_t i, next;
  long channels_min = 1, channels_max = 8, rate_min = 8000, rate_max = 192000;
  long long xrun_at = -1, fail_after = -1;
  double speed = 1.0;
  const char *gone_file = NULL;
  unsigned int rates[MAX_LIST], formats[MAX_LIST];
  int rate_count = 0, format_count = 0;
  int err;
  (void)root;

  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    long v = 0;
    long long lv = 0;
    if (snd_config_get_id(n, &id) < 0) {
      continue;
    }
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
      continue;
    }
    if (strcmp(id, "channels_min") == 0 && snd_config_get_integer(n, &v) == 0) {
      channels_min = v;
    } else if (strcmp(id, "channels_max") == 0 && snd_config_get_integer(n, &v) == 0) {
      channels_max = v;
    } else if (strcmp(id, "rate_min") == 0 && snd_config_get_integer(n, &v) == 0) {
      rate_min = v;
    } else if (strcmp(id, "rate_max") == 0 && snd_config_get_integer(n, &v) == 0) {
      rate_max = v;
    } else if (strcmp(id, "rates") == 0) {
      rate_count = read_int_list(n, rates);
      if (rate_count <= 0) {
        SNDERR("ormelin_test: rates must be a list of positive integers");
        return -EINVAL;
      }
    } else if (strcmp(id, "formats") == 0) {
      format_count = read_format_list(n, formats);
      if (format_count <= 0) {
        SNDERR("ormelin_test: formats must be a list of format names");
        return -EINVAL;
      }
    } else if (strcmp(id, "speed") == 0 && snd_config_get_ireal(n, &speed) == 0) {
      if (!(speed > 0)) {
        SNDERR("ormelin_test: speed must be positive");
        return -EINVAL;
      }
    } else if (strcmp(id, "xrun_at") == 0 && read_frames(n, &lv) == 0) {
      xrun_at = lv;
    } else if (strcmp(id, "fail_after") == 0 && read_frames(n, &lv) == 0) {
      fail_after = lv;
    } else if (strcmp(id, "gone_file") == 0 && snd_config_get_string(n, &gone_file) == 0) {
    } else {
      SNDERR("ormelin_test: unknown or ill-typed field %s", id);
      return -EINVAL;
    }
  }
  if (stream != SND_PCM_STREAM_CAPTURE) {
    SNDERR("ormelin_test: capture only");
    return -EINVAL;
  }
  if (gone_file != NULL && access(gone_file, F_OK) == 0) {
    return -ENODEV;
  }
  if (format_count == 0) {
    formats[format_count++] = SND_PCM_FORMAT_S16_LE;
  }

  ormelin_test_t *t = calloc(1, sizeof *t);
  if (t == NULL) {
    return -ENOMEM;
  }
  t->speed = speed;
  t->xrun_at = xrun_at;
  t->fail_after = fail_after;
  t->boundary = LONG_MAX; /* replaced by the real one in sw_params */
  t->avail_min = 1;
  t->gone_file = gone_file != NULL ? strdup(gone_file) : NULL;
  t->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (t->timer_fd < 0 || (gone_file != NULL && t->gone_file == NULL)) {
    err = t->timer_fd < 0 ? -errno : -ENOMEM;
    if (t->timer_fd >= 0) {
      close(t->timer_fd);
    }
    free(t->gone_file);
    free(t);
    return err;
  }
  t->io.version = SND_PCM_IOPLUG_VERSION;
  t->io.name = "Ormelin test capture";
  t->io.callback = &ot_callback;
  t->io.private_data = t;
  t->io.poll_fd = t->timer_fd;
  t->io.poll_events = POLLIN;
  t->io.mmap_rw = 0;
  t->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;

  err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
  if (err < 0) {
    close(t->timer_fd);
    free(t->gone_file);
    free(t);
    return err;
  }
  /* From here on closing the PCM frees everything (ot_close). */
  static const unsigned int access_list[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  if ((err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_FORMAT, (unsigned)format_count, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned)channels_min,
                                             (unsigned)channels_max)) < 0 ||
      (err = rate_count > 0 ? snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate_count, rates)
                            : snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate_min,
                                                              (unsigned)rate_max)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 4u << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 64u << 20)) < 0) {
    snd_pcm_ioplug_delete(&t->io);
    return err;
  }
  *pcmp = t->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(ormelin_test) /* the macro brings its own semicolon */
