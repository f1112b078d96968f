// Batch runs of the encoder-decoder families for tests: tiny models loaded
// under a device kind (the GPU-class seam for the batched path), batch and
// single runs reduced to their statuses and texts.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "arch/encdec/model.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"
#include "talvo.h"

namespace talvo::test {

// Seeded noise in [-0.3, 0.3].
std::vector<float> batch_noise(int n, uint32_t seed);
// Three utterances of different lengths (6000, 11000 and 8000 samples).
std::vector<std::vector<float>> three_utterances();

// Random-weight models with two decoder layers.
TinyCohere random_cohere();
TinyCanary random_canary();

struct LoadedEncDec {
    std::unique_ptr<talvo_model> model;
    std::unique_ptr<talvo_session> session;
    encdec::Session& s() const { return static_cast<encdec::Session&>(*session); }
};

// Writes `m` (a TinyCanary when it is one) to `file` in `dir` and loads it
// reporting device `kind`; one thread, the given n_ctx and kv_type.
LoadedEncDec open_encdec(const TinyCohere& m, const TempDir& dir, const std::string& file,
                         int32_t kind, int32_t n_ctx = 0, int32_t kv_type = 1);

struct BatchItem {
    talvo_status status;
    std::string text, raw;
    bool operator==(const BatchItem&) const = default;
};
std::ostream& operator<<(std::ostream& o, const BatchItem& i);

// The family's batch entry over `pcm` (an empty utterance is passed as NULL;
// `counts` replaces the sample counts when given); the records it appended.
std::vector<BatchItem> run_batch_items(LoadedEncDec& l, const std::vector<std::vector<float>>& pcm,
                                       const talvo_run_params* params,
                                       talvo_status* status = nullptr,
                                       const std::vector<int>& counts = {});
// One single run's status and texts.
BatchItem run_single_item(LoadedEncDec& l, const std::vector<float>& pcm,
                          const talvo_run_params* params);

}  // namespace talvo::test
