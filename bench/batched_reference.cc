// llama.cpp's own batched decoding, driven directly: the reference that the
// scheduler's batched serving is measured against. N sequences each decode
// the same-length prompt, then `steps` greedy tokens, one llama_batch per
// step with one token per sequence. Prints one JSON line:
//   {"sequences": N, "steps": S, "tokens_per_s": ..., "step_ms": ...}
// where tokens_per_s counts every sequence's generated tokens over the
// generation steps (the prompts excluded).
//
// Usage: batched_reference MODEL.gguf SEQUENCES [STEPS] [PROMPT_TOKENS]
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL.gguf SEQUENCES [STEPS] [PROMPT_TOKENS]\n", argv[0]);
    return 2;
  }
  const int sequences = std::atoi(argv[2]);
  const int steps = argc > 3 ? std::atoi(argv[3]) : 64;
  const int prompt_tokens = argc > 4 ? std::atoi(argv[4]) : 32;
  if (sequences < 1 || steps < 1 || prompt_tokens < 1) return 2;

  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  ggml_backend_dev_t no_devices[1] = {nullptr};
  model_params.devices = no_devices;
  llama_model* model = llama_model_load_from_file(argv[1], model_params);
  if (model == nullptr) return 1;
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  llama_context_params params = llama_context_default_params();
  params.n_ctx = static_cast<std::uint32_t>(sequences * (prompt_tokens + steps + 16));
  params.n_batch = 512;
  params.n_ubatch = 512;
  params.n_seq_max = static_cast<std::uint32_t>(sequences);
  params.kv_unified = true;
  params.n_threads = threads;
  params.n_threads_batch = threads;
  params.no_perf = true;
  llama_context* context = llama_init_from_model(model, params);
  if (context == nullptr) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int vocabulary = llama_vocab_n_tokens(vocab);

  llama_batch batch = llama_batch_init(std::max(512, sequences * prompt_tokens), 0, 1);
  std::vector<llama_token> next(static_cast<std::size_t>(sequences));
  const auto greedy = [&](int index) {
    const float* logits = llama_get_logits_ith(context, index);
    return static_cast<llama_token>(std::max_element(logits, logits + vocabulary) - logits);
  };
  // Prompts: each sequence its own tokens, all the same length; then the
  // first token of each is sampled from its last prompt position.
  batch.n_tokens = 0;
  for (int s = 0; s < sequences; ++s) {
    for (int i = 0; i < prompt_tokens; ++i) {
      const int at = batch.n_tokens++;
      batch.token[at] = 100 + (s * 7 + i * 13) % 1000;
      batch.pos[at] = i;
      batch.n_seq_id[at] = 1;
      batch.seq_id[at][0] = s;
      batch.logits[at] = i + 1 == prompt_tokens;
    }
  }
  if (llama_decode(context, batch) != 0) return 1;
  for (int s = 0; s < sequences; ++s) next[s] = greedy((s + 1) * prompt_tokens - 1);

  const auto start = std::chrono::steady_clock::now();
  for (int step = 0; step < steps; ++step) {
    batch.n_tokens = 0;
    for (int s = 0; s < sequences; ++s) {
      const int at = batch.n_tokens++;
      batch.token[at] = next[s];
      batch.pos[at] = prompt_tokens + step;
      batch.n_seq_id[at] = 1;
      batch.seq_id[at][0] = s;
      batch.logits[at] = 1;
    }
    if (llama_decode(context, batch) != 0) return 1;
    for (int s = 0; s < sequences; ++s) next[s] = greedy(s);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"sequences\": %d, \"steps\": %d, \"tokens_per_s\": %.3f, \"step_ms\": %.3f}\n",
              sequences, steps, sequences * steps / seconds, 1000.0 * seconds / steps);
  llama_batch_free(batch);
  llama_free(context);
  llama_model_free(model);
  return 0;
}
