// A tiny model file written by a test-kit writer, loaded on the CPU backend,
// and a one-thread session on it.
//
//   std::string TinyX::write(const std::string& path) const { return write_tiny_model(*this, path);
//   } talvo_status st; ModelPtr model = load_model_file(TinyX{}.write(dir.file("x.gguf")), &st);
//   TinySessionPtr session = tiny_session(model.get());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/gguf_builder.h"
#include "talvo.h"

namespace talvo::test {

// Writes `m`'s keys (write_keys, then its edit_keys), then its tensors (its
// tensors() applies its own edit_tensors), to `path`; returns the path.
template <class Tiny>
std::string write_tiny_model(const Tiny& m, const std::string& path) {
    GgufBuilder b;
    m.write_keys(b);
    if (m.edit_keys) m.edit_keys(b);
    for (const TinyTensor& t : m.tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;

struct TinySessionFree {
    void operator()(talvo_session* s) const { talvo_session_free(s); }
};
using TinySessionPtr = std::unique_ptr<talvo_session, TinySessionFree>;

// Loads a model file through the C API on the CPU backend.
ModelPtr load_model_file(const std::string& path, talvo_status* status);

// One thread; n_ctx and kv_type as given (0: the family's defaults). NULL when
// the session cannot be made.
TinySessionPtr tiny_session(talvo_model* model, int32_t n_ctx = 0, int32_t kv_type = 0);

}  // namespace talvo::test
