// sortformer with dumps off: the offline-forward switch alone runs no offline
// forward and changes nothing. Its own executable, since the dump switch is
// latched by the first read in a process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "dump.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tiny_sortformer.h"

namespace {

namespace sf = talvo::sortformer;
using talvo::test::EnvGuard;

// Before any test: no dump folder in this process.
const bool g_no_dumps = [] {
    unsetenv("TALVO_DUMP_DIR");
    return true;
}();

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};

TEST(SortformerDumpOff, OfflineSwitchWithoutADumpFolderRunsNoOfflineForward) {
    ASSERT_TRUE(g_no_dumps);
    talvo::test::TempDir dir;
    talvo::test::TinySortformer fx;
    talvo_model* raw = nullptr;
    ASSERT_EQ(talvo::test::load_sortformer(fx.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
    std::unique_ptr<talvo_model, ModelFree> model(raw);
    std::vector<float> pcm(160 * 96);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.03f * i);

    const auto run = [&](talvo::DiarizeOutput& out, bool offline_switch) {
        EnvGuard env;
        if (offline_switch) {
            env.set("TALVO_SORTFORMER_OFFLINE_DUMP", "1");
        } else {
            env.unset("TALVO_SORTFORMER_OFFLINE_DUMP");
        }
        sf::SortformerSession s;
        s.model = model.get();
        s.n_threads = 1;
        ASSERT_EQ(sf::diarize(&s, pcm.data(), static_cast<int>(pcm.size()), nullptr, &out),
                  TALVO_STATUS_OK);
        // Only the offline forward uses the session's own graph context.
        EXPECT_EQ(s.graph_ctx, nullptr);
    };
    talvo::DiarizeOutput plain, switched;
    run(plain, false);
    run(switched, true);
    EXPECT_FALSE(talvo::dump_active());
    ASSERT_GT(plain.frames, 0);
    EXPECT_EQ(plain.frames, switched.frames);
    EXPECT_EQ(plain.probs, switched.probs);
}

}  // namespace
