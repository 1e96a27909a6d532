/* A probe that bench/real.py preloads (LD_PRELOAD) into the process that
 * runs idlewick, to see from outside when the backend does two things:
 *
 *   - samples a token: llama_sampler_sample, timed when it returns (a
 *     task's first call is the moment its first token exists);
 *   - starts a generation task: llama_tokenize, which a llama.cpp
 *     generation calls first, timed when it is entered.
 *
 * Each wrapper calls llama.cpp's own function and records CLOCK_MONOTONIC
 * nanoseconds (the clock of Python's time.monotonic_ns). probe_arm() starts
 * a new recording; the benchmark reads it through ctypes. The idlewick
 * module is loaded with RTLD_LOCAL, so llama.cpp's functions are looked up
 * in its already-loaded libllama when RTLD_NEXT does not see them.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#define PROBE_SAMPLES 8192

typedef int32_t (*sample_fn)(void*, void*, int32_t);
typedef int32_t (*tokenize_fn)(const void*, const char*, int32_t, int32_t*, int32_t, bool, bool);

static _Atomic int64_t first_tokenize_ns;
static _Atomic int64_t sample_count;
static int64_t sample_ns[PROBE_SAMPLES];

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void* real_function(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) {
    void* llama = dlopen("libllama.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (llama == NULL) llama = dlopen("libllama.so", RTLD_LAZY | RTLD_NOLOAD);
    if (llama != NULL) function = dlsym(llama, name);
  }
  return function;
}

void probe_arm(void) {
  atomic_store(&first_tokenize_ns, 0);
  atomic_store(&sample_count, 0);
}

/* Calls of llama_sampler_sample since probe_arm(). */
int64_t probe_sample_count(void) { return atomic_load(&sample_count); }

/* When the index-th call since probe_arm() returned; 0 if there was none
 * (or it is beyond the probe's record). */
int64_t probe_sample_ns(int64_t index) {
  if (index < 0 || index >= atomic_load(&sample_count) || index >= PROBE_SAMPLES) return 0;
  return sample_ns[index];
}

/* When llama_tokenize was first entered since probe_arm(); 0 if not yet. */
int64_t probe_first_tokenize_ns(void) { return atomic_load(&first_tokenize_ns); }

int32_t llama_sampler_sample(void* sampler, void* context, int32_t index) {
  static _Atomic(sample_fn) real;
  sample_fn function = atomic_load(&real);
  if (function == NULL) {
    function = (sample_fn)real_function("llama_sampler_sample");
    atomic_store(&real, function);
  }
  const int32_t token = function(sampler, context, index);
  const int64_t at = now_ns();
  const int64_t slot = atomic_load(&sample_count);
  if (slot < PROBE_SAMPLES) sample_ns[slot] = at;
  atomic_store(&sample_count, slot + 1); /* one generating thread at a time */
  return token;
}

int32_t llama_tokenize(const void* vocab, const char* text, int32_t text_len, int32_t* tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
  static _Atomic(tokenize_fn) real;
  int64_t expected = 0;
  atomic_compare_exchange_strong(&first_tokenize_ns, &expected, now_ns());
  tokenize_fn function = atomic_load(&real);
  if (function == NULL) {
    function = (tokenize_fn)real_function("llama_tokenize");
    atomic_store(&real, function);
  }
  return function(vocab, text, text_len, tokens, n_tokens_max, add_special, parse_special);
}
