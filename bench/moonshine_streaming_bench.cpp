// moonshine_streaming on a random-weight model of realistic size: encoder 12
// layers, d_model 512, 8 heads of 64, feed-forward 2048, 80-sample frames,
// windows (9, 2) on four layers and (9, 1) on eight (16 frames back, 4
// ahead); decoder 8 layers, d_model 512, 8 heads, feed-forward 2048, 32768
// pieces, 4096 positions; F16 matrices. Every decode is forced to its budget
// (a constant non-final token, the repetition guard off), the worst case:
//   1. talvo_run on 10 s and 60 s at 1, 4 and 8 threads: real-time factor and
//      encoder / decoder shares;
//   2. a 20 s stream fed in 80 ms pieces at chunk_ms 240 and 960: compute per
//      finalising feed without a commit (slice encode, adapter, projection;
//      the slice length in frames), commit time (a re-decode from the start)
//      at 10 s and at the end, finish time and the stream's real-time factor.
//      Commits grow with the utterance: a 60 s stream takes minutes here;
//   3. peak resident memory beside the weights, the 60 s host cross keys
//      and values and the cache.
// Quiet and busy phases through the bench kit (--busy N neighbour threads).
//
//   talvo_moonshine_streaming_bench [--busy N] [--quick]   (--quick: 2 + 2 layers, 4096 pieces)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/stream.h"
#include "common/run_timing.h"
#include "session.h"
#include "support/tiny_moonshine_streaming.h"
#include "talvo.h"

namespace {

namespace mss = talvo::moonshine_streaming;

struct Sizes {
    int enc_layers, dec_layers, vocab;
};

talvo::test::TinyMoonshineStreaming large_model(const Sizes& z) {
    talvo::test::TinyMoonshineStreaming m;
    m.enc_layers = z.enc_layers;
    m.enc_d_model = 512;
    m.enc_heads = 8;
    m.enc_head_dim = 64;
    m.enc_ffn = 2048;
    m.frame_len = 80;
    m.windows.clear();
    for (int i = 0; i < z.enc_layers; ++i) {
        m.windows.push_back(9);
        m.windows.push_back(i < z.enc_layers / 3 ? 2 : 1);
    }
    m.dec_layers = z.dec_layers;
    m.dec_d_model = 512;
    m.dec_heads = 8;
    m.dec_head_dim = 64;
    m.dec_ffn = 2048;
    m.max_positions = 4096;
    m.pieces = {"<pad>", "<s>", "</s>"};
    for (int i = 3; i < z.vocab; ++i) m.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
    m.matrix_type = GGML_TYPE_F16;
    m.conv_type = GGML_TYPE_F16;
    m.scale = 0.03f;
    m.constant_token();  // token 0 at every step: decodes run to the budget
    return m;
}

talvo_session* session_for(talvo_model* model, int threads) {
    talvo_session_params sp{};
    talvo_session_params_init(&sp);
    sp.n_threads = threads;
    sp.kv_type = 2;
    talvo_session* s = nullptr;
    return talvo_session_init(model, &sp, &s) == TALVO_STATUS_OK ? s : nullptr;
}

// One talvo_run; the forced decodes stop at their budget (18).
bool timed_run(talvo_session* s, const std::vector<float>& pcm, talvo::bench::RunTime& rt) {
    const double t0 = talvo::bench::now_s();
    const talvo_status st = talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    rt.wall_s = talvo::bench::now_s() - t0;
    if (st != TALVO_STATUS_OK && st != TALVO_STATUS_OUTPUT_TRUNCATED) {
        std::fprintf(stderr, "talvo_run failed: status %d\n", static_cast<int>(st));
        return false;
    }
    talvo_timings_init(&rt.t);
    talvo_get_timings(s, &rt.t);
    return true;
}

bool offline(talvo_model* model, talvo::bench::Phase& phase) {
    for (double seconds : {10.0, 60.0}) {
        const std::vector<float> pcm = talvo::bench::speech_like_noise(seconds, 7);
        for (int threads : {1, 4, 8}) {
            talvo_session* s = session_for(model, threads);
            if (s == nullptr) return false;
            talvo::bench::RunTime rt;
            if (seconds < 30) timed_run(s, pcm, rt);  // warm-up
            const bool ok = timed_run(s, pcm, rt);
            talvo_session_free(s);
            if (!ok) return false;
            const double total = static_cast<double>(rt.t.encode_ms) + rt.t.decode_ms;
            char what[96];
            std::snprintf(what, sizeof what, "%.0f s, %d thread(s)", seconds, threads);
            const std::string w = what;
            phase.figure("offline real-time factor " + w, rt.wall_s / seconds, "");
            phase.figure("offline encoder share " + w, 100.0 * rt.t.encode_ms / total, "%");
            phase.figure("offline adapter+cross+decoder share " + w, 100.0 * rt.t.decode_ms / total,
                         "%");
        }
    }
    return true;
}

bool stream(talvo_model* model, int chunk_ms, double seconds, talvo::bench::Phase& phase) {
    talvo_session* s = session_for(model, 4);
    if (s == nullptr) return false;
    auto& ms = *static_cast<mss::MoonshineStreamingSession*>(s);
    const std::vector<float> pcm = talvo::bench::speech_like_noise(seconds, 11);
    talvo_moonshine_streaming_stream_ext ext{};
    ext.struct_size = sizeof ext;
    ext.kind = TALVO_EXT_MOONSHINE_STREAMING_STREAM;
    ext.chunk_ms = chunk_ms;
    talvo_stream_params sp;
    sp.extension = &ext;
    talvo::reset_result(s);
    bool ok = mss::stream_begin(s, nullptr, &sp) == TALVO_STATUS_OK;
    const size_t piece = 1280;  // 80 ms
    double slice_s = 0, slice_frames = 0, total_s = 0;
    int slices = 0;
    const double marks[] = {10, seconds / 2 > 10 ? seconds / 2 : seconds, seconds};
    size_t next_mark = 0;
    char what[128];
    for (size_t at = 0; ok && at < pcm.size(); at += piece) {
        const int before_done = ms.frames_done, before_commit = ms.frames_committed;
        const double t0 = talvo::bench::now_s();
        talvo_stream_update up;
        ok =
            mss::stream_feed(s, pcm.data() + at, static_cast<int>(std::min(piece, pcm.size() - at)),
                             &up) == TALVO_STATUS_OK;
        const double dt = talvo::bench::now_s() - t0;
        total_s += dt;
        if (!ok || ms.frames_done == before_done) continue;
        if (ms.frames_committed != before_commit) {
            const double position = static_cast<double>(at + piece) / 16000.0;
            if (next_mark < 3 && position >= marks[next_mark] - 0.25) {
                std::snprintf(what, sizeof what, "stream %.0f s, chunk %d ms: commit at %.0f s",
                              seconds, chunk_ms, marks[next_mark]);
                phase.figure(what, 1000.0 * dt, "ms");
                ++next_mark;
            }
        } else {
            slice_s += dt;
            const int a = std::max(before_done - ms.left_context, 0);
            slice_frames += ms.frames_done - a + std::min(ms.warmup_frames, a) + ms.lookahead;
            ++slices;
        }
    }
    if (ok) {
        const double t0 = talvo::bench::now_s();
        talvo_stream_update up;
        ok = mss::stream_finish(s, &up) == TALVO_STATUS_OK;
        const double finish_s = talvo::bench::now_s() - t0;
        total_s += finish_s;
        std::snprintf(what, sizeof what, "stream %.0f s, chunk %d ms: ", seconds, chunk_ms);
        const std::string w = what;
        if (slices > 0) {
            phase.figure(w + "compute per finalising feed without commit",
                         1000.0 * slice_s / slices, "ms");
            phase.figure(w + "slice length", slice_frames / slices, "frames");
        }
        phase.figure(w + "finish", 1000.0 * finish_s, "ms");
        phase.figure(w + "real-time factor", total_s / seconds, "");
    }
    talvo_session_free(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    talvo::bench::Options opt;
    if (!talvo::bench::take_options(argc, argv, opt)) return 2;
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const Sizes z = quick ? Sizes{2, 2, 4096} : Sizes{12, 8, 32768};
    setenv("TALVO_NO_REPETITION_GUARD", "1", 1);
    // Every forced decode reports its budget stop: only errors are shown.
    talvo_log_set(
        [](int level, const char* text, void*) {
            if (level == TALVO_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
        },
        nullptr);

    talvo::bench::TempFolder dir("talvo_moonshine_streaming_bench_");
    const double tw = talvo::bench::now_s();
    const std::string path = large_model(z).write((dir.path / "model.gguf").string());
    std::printf("model: encoder %d layers, decoder %d layers, %d pieces, written in %.1f s\n",
                z.enc_layers, z.dec_layers, z.vocab, talvo::bench::now_s() - tw);
    const int64_t weight_bytes = talvo::bench::gguf_weight_bytes(path);
    talvo_model* model = nullptr;
    if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    // 60 s: 3000 encoder frames; host K and V per decoder layer; F16 cache of
    // 4096 positions and 3000 frames.
    std::printf("weights %.1f MB; host cross K/V of 60 s %.1f MB; F16 cache %.1f MB\n",
                static_cast<double>(weight_bytes) / 1048576.0,
                2.0 * z.dec_layers * 3000 * 512 * 4 / 1048576.0,
                2.0 * z.dec_layers * 512 * (4096 + 3000) * 2 / 1048576.0);
    const bool ok = talvo::bench::run_phases(opt, {1, 4, 8}, [&](talvo::bench::Phase& phase) {
        return offline(model, phase) && stream(model, 240, 20.0, phase) &&
               stream(model, 960, 20.0, phase);
    });
    talvo::bench::report_memory(weight_bytes);
    talvo_model_free(model);
    return ok ? 0 : 1;
}
