// Cache-aware streaming latency of a random-weight parakeet with the
// dimensions of a 0.6-billion-parameter model (chunked_limited attention,
// left 70 / right 13 encoder frames, causal convolution, RNN-T head): audio is
// fed in small pieces as a live source would send it; reports the compute per
// chunk, per encoder frame of new audio (80 ms) and per plain feed, its
// encoder and decoder sides, and the real-time factor of the whole stream.
//
// The decoder's load: with random weights the joint's output biases outweigh
// what the audio adds, so one token would win every step and the decoder
// would emit its most symbols (10) on every frame, a workload no trained model
// makes. The blank's output bias is set --blank-margin above the largest
// random one instead, so blank wins (this random model knows no middle
// ground: every frame or none), and the decoder side is one joint step per
// frame. A trained model's few tokens per second add one predictor and one
// joint step per token: the bench times both and reports the decoder side at
// 4 tokens per second beside the measured one (--blank-margin -1 keeps the
// random bias, the other extreme).
//
//   talvo_parakeet_stream_bench [--seconds N] [--threads N] [--layers N] [--feed-ms N]
//                               [--blank-margin X] [--busy N | --busy-only N]
//   (defaults: a 300 s stream, the engine's thread count, 24 layers, 80 ms feeds)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "parakeet_bench_model.h"
#include "parallel.h"
#include "talvo.h"

namespace {

using talvo::bench::now_s;

// The streaming context the model is trained for: 70 frames left, 13 right.
constexpr int32_t kAttLeft = 70;
constexpr int32_t kAttRight = 13;
// Weights and biases are uniform in [-scale, scale]; the blank's bias sits
// this far above that.
constexpr float kBlankMargin = 0.05f;

struct Options {
    double seconds = 300;
    int threads = 0;
    int layers = 24;
    int feed_ms = 80;
    float blank_margin = kBlankMargin;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds") == 0 && has_value) {
            o.seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && has_value) {
            o.threads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--layers") == 0 && has_value) {
            o.layers = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--feed-ms") == 0 && has_value) {
            o.feed_ms = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--blank-margin") == 0 && has_value) {
            o.blank_margin = static_cast<float>(std::atof(argv[++i]));
        } else {
            return false;
        }
    }
    return o.seconds > 0 && o.threads >= 0 && o.layers >= 1 && o.feed_ms >= 1;
}

struct Stats {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double mean() const {
        double s = 0;
        for (double v : ms) s += v;
        return ms.empty() ? 0 : s / static_cast<double>(ms.size());
    }
    double pct(double p) const {
        if (ms.empty()) return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        const size_t i =
            std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
        return v[i];
    }
};

}  // namespace

// The stream decoder's share: every chunk's encoder frames decoded again, in
// order with the carried state, as the stream decoded them. False when the
// tokens differ from the stream's.
struct DecoderSide {
    double ms = 0;            // the whole stream's decode
    double predictor_ms = 0;  // one predictor step
    double joint_ms = 0;      // one joint step
};

bool decoder_side(const talvo::parakeet::ParakeetModel& m,
                  const std::vector<std::vector<float>>& chunks, size_t stream_tokens,
                  DecoderSide& out) {
    using namespace talvo::parakeet;
    const int D = m.hparams.d_model;
    DecoderGraphs graphs;
    if (!ensure_decoder_graphs(m.decoder, graphs)) return false;
    LstmState state;
    int32_t last = -1, offset = 0;
    std::vector<DecodedToken> tokens;
    const double t0 = now_s();
    for (const std::vector<float>& c : chunks) {
        const int frames = static_cast<int>(c.size()) / std::max(D, 1);
        if (decode_rnnt_stream(m.decoder, c.data(), frames, D, state, last, offset, 1, tokens,
                               &graphs) != TALVO_STATUS_OK) {
            return false;
        }
        offset += frames;
    }
    out.ms = (now_s() - t0) * 1000.0;
    if (tokens.size() != stream_tokens) return false;

    // What each emitted token adds: a predictor step and a joint step.
    constexpr int kReps = 50;
    LstmState cand;
    std::vector<float> logits;
    const std::vector<float> proj(static_cast<size_t>(m.decoder.joint.hidden), 0.01f);
    double p0 = now_s();
    for (int r = 0; r < kReps; ++r) {
        if (!predictor_step(m.decoder, *graphs.pg, r, state, cand)) return false;
    }
    out.predictor_ms = (now_s() - p0) * 1000.0 / kReps;
    p0 = now_s();
    for (int r = 0; r < kReps; ++r) {
        if (!joint_step(m.decoder, *graphs.jg, proj.data(), cand.h.back().data(), logits)) {
            return false;
        }
    }
    out.joint_ms = (now_s() - p0) * 1000.0 / kReps;
    return true;
}

// One whole stream from begin to finish, then its decoder side alone.
bool stream_once(talvo::bench::Phase& p, talvo_session* session, talvo_model* model,
                 const talvo::ArchDescriptor* ops, const std::vector<float>& pcm,
                 const Options& opt, int threads) {
    const size_t piece = static_cast<size_t>(opt.feed_ms) * 16;
    const auto& s = *static_cast<const talvo::parakeet::ParakeetSession*>(session);
    const auto& m = *static_cast<const talvo::parakeet::ParakeetModel*>(model);
    const int D = m.hparams.d_model;
    Stats chunk_feeds, plain_feeds;
    int64_t frames_in_chunks = 0;  // encoder frames of new audio, 80 ms each
    int64_t max_latency_ms = 0;
    double wall = 0;
    std::vector<std::vector<float>> chunks;  // each chunk's encoder frames
    bool split = true;                       // every chunk's frames were kept
    talvo_timings before{};
    talvo_timings_init(&before);
    talvo_get_timings(session, &before);
    talvo_stream_update up{};
    talvo_stream_params stream{};
    if (ops->stream_begin(session, nullptr, &stream) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "stream_begin failed\n");
        return false;
    }
    int64_t decoded_ms = 0;
    auto keep_chunk = [&](int64_t frames_before) {
        const int64_t n = s.streaming.decoded_frames - frames_before;
        if (n == 0) return;
        if (static_cast<int64_t>(s.streaming.enc_host.size()) != n * D) split = false;
        chunks.push_back(s.streaming.enc_host);
    };
    for (size_t pos = 0; pos < pcm.size(); pos += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - pos));
        const int64_t frames_before = s.streaming.decoded_frames;
        const double t0 = now_s();
        const talvo_status st = ops->stream_feed(session, pcm.data() + pos, n, &up);
        const double ms = (now_s() - t0) * 1000.0;
        wall += ms / 1000.0;
        if (st != TALVO_STATUS_OK) {
            std::fprintf(stderr, "stream_feed failed: status %d\n", static_cast<int>(st));
            return false;
        }
        keep_chunk(frames_before);
        if (up.decoded_ms != decoded_ms) {
            chunk_feeds.add(ms);
            frames_in_chunks += (up.decoded_ms - decoded_ms) / 80;
            decoded_ms = up.decoded_ms;
        } else {
            plain_feeds.add(ms);
        }
        max_latency_ms = std::max<int64_t>(max_latency_ms, up.latency_ms);
    }
    const int64_t frames_before = s.streaming.decoded_frames;
    const double t0 = now_s();
    if (ops->stream_finish(session, &up) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "stream_finish failed\n");
        return false;
    }
    const double finish_ms = (now_s() - t0) * 1000.0;
    wall += finish_ms / 1000.0;
    keep_chunk(frames_before);

    DecoderSide dec;
    if (split && !decoder_side(m, chunks, s.streaming.entries.size(), dec)) {
        std::fprintf(stderr, "the decoder alone did not give the stream's tokens\n");
        return false;
    }

    talvo_timings t{};
    talvo_timings_init(&t);
    talvo_get_timings(session, &t);
    const double chunk_steps_ms = t.encode_ms - before.encode_ms;
    double chunk_total = 0;
    for (double v : chunk_feeds.ms) chunk_total += v;
    for (const auto& [label, st] :
         {std::pair<const char*, const Stats*>{"feeds with a chunk", &chunk_feeds},
          {"feeds without a chunk", &plain_feeds}}) {
        const std::string l = label;
        p.figure(l + " count", static_cast<double>(st->ms.size()), "");
        p.figure(l + " mean", st->mean(), "ms");
        p.figure(l + " p50", st->pct(0.5), "ms");
        p.figure(l + " p95", st->pct(0.95), "ms");
        p.figure(l + " max", st->pct(1.0), "ms");
    }
    for (size_t i = 0; i < std::min<size_t>(4, chunk_feeds.ms.size()); ++i) {
        p.figure("chunk " + std::to_string(i + 1) + " feed", chunk_feeds.ms[i], "ms");
    }
    const double per_frame =
        frames_in_chunks > 0 ? chunk_total / static_cast<double>(frames_in_chunks) : 0.0;
    p.figure("compute per 80 ms of new audio", per_frame, "ms");
    if (split && frames_in_chunks > 0) {
        // The decoder time of the finish's chunk is not in the feeds' total.
        const double stream_frames = static_cast<double>(s.streaming.decoded_frames);
        const double dec_per_frame = dec.ms / std::max(stream_frames, 1.0);
        p.figure("  encoder side (features, encoder, caches)", per_frame - dec_per_frame, "ms");
        p.figure("  decoder side (predictor, joint)", dec_per_frame, "ms");
        p.figure("predictor step", dec.predictor_ms, "ms");
        p.figure("joint step", dec.joint_ms, "ms");
        // 4 tokens per second: 0.32 per 80 ms frame.
        const double per_token = 0.32 * (dec.predictor_ms + dec.joint_ms);
        p.figure("decoder side at 4 tokens per second, from the steps", dec_per_frame + per_token,
                 "ms");
        p.figure("compute per 80 ms at 4 tokens per second, from the steps", per_frame + per_token,
                 "ms");
    } else {
        talvo::bench::print_note("a feed made several chunks: no encoder/decoder split");
    }
    p.figure("encoder frames in chunks", static_cast<double>(frames_in_chunks), "");
    p.figure("finish", finish_ms, "ms");
    p.figure("largest latency reported", static_cast<double>(max_latency_ms), "ms");
    p.figure("stage total features", t.mel_ms - before.mel_ms, "ms");
    p.figure("stage total chunk steps", chunk_steps_ms, "ms");
    // Each new frame attends to the cached left context and its own chunk.
    const auto& hp = m.hparams;
    const double keys = static_cast<double>(kAttLeft + kAttRight + 1);
    p.gflops("chunk steps (encoder products / whole step time)",
             talvo::bench::parakeet_layer_flops(hp.d_model, hp.d_ff, hp.conv_kernel, hp.n_layers,
                                                static_cast<double>(frames_in_chunks), keys),
             chunk_steps_ms / 1000.0, threads);
    // Plain feeds and the finish included: what a live source pays.
    p.figure("compute per 80 ms of audio, every feed", wall * 1000.0 / (opt.seconds / 0.08), "ms");
    p.figure("stream wall", wall, "s");
    p.figure("stream real-time factor", wall / opt.seconds, "");
    p.figure("tokens", talvo_n_tokens(session), "");
    p.figure("tokens per second of audio", talvo_n_tokens(session) / opt.seconds, "");
    return true;
}

int main(int argc, char** argv) {
    talvo::bench::Options kit;
    Options opt;
    if (!talvo::bench::take_options(argc, argv, kit) || !parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: talvo_parakeet_stream_bench [--seconds N] [--threads N] "
                     "[--layers N] [--feed-ms N] [--blank-margin X] [--busy N | --busy-only N]\n");
        return 2;
    }

    talvo::bench::TempFolder dir("talvo_parakeet_stream_bench_");
    talvo::test::TinyParakeet desc = talvo::bench::large_parakeet(opt.layers);
    desc.head = "rnnt";
    desc.style = "chunked_limited";
    desc.att_left = kAttLeft;
    desc.att_right = kAttRight;
    desc.att_choices = {70, 13, 70, 6, 70, 1, 70, 0};
    desc.conv_left = 8;
    desc.conv_right = 0;
    desc.normalize = "none";
    const double tw = now_s();
    const std::string path = (dir.path / "model.gguf").string();
    const int64_t blank = desc.vocab() - 1;
    auto favour_blank = [&](std::vector<talvo::bench::TensorSpec>& specs) {
        if (opt.blank_margin < 0) return;
        for (talvo::bench::TensorSpec& t : specs) {
            if (t.name == "joint.out.bias") t.fixed = {{blank, t.scale + opt.blank_margin}};
        }
    };
    const int64_t weights = talvo::bench::write_parakeet(desc, path, 1, {}, favour_blank);
    if (weights < 0) return 1;
    char note[96];
    std::snprintf(note, sizeof note, "model: %d layers, written in %.1f s", opt.layers,
                  now_s() - tw);
    talvo::bench::print_note(note);
    talvo::bench::reset_peak_rss();  // the writer's buffers are not the engine's

    talvo_model* model = nullptr;
    if (talvo_model_load_file(path.c_str(), nullptr, &model) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    std::filesystem::remove(path);  // loaded; free the disk early

    talvo_session_params sp{};
    talvo_session_params_init(&sp);
    sp.n_threads = opt.threads;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "session init failed\n");
        talvo_model_free(model);
        return 1;
    }
    const talvo::ArchDescriptor* ops = talvo::find_arch_ops("parakeet");
    if (ops == nullptr || ops->stream_begin == nullptr || ops->stream_feed == nullptr ||
        ops->stream_finish == nullptr) {
        std::fprintf(stderr, "parakeet streaming entries not available\n");
        talvo_session_free(session);
        talvo_model_free(model);
        return 1;
    }
    const int threads = talvo::set_backend_threads(nullptr, opt.threads);
    char stream_note[128];
    std::snprintf(stream_note, sizeof stream_note,
                  "stream: %.0f s of audio in %d ms feeds, %d threads", opt.seconds, opt.feed_ms,
                  threads);
    talvo::bench::print_note(stream_note);

    const std::vector<float> pcm = talvo::bench::make_audio(opt.seconds, 1);
    const bool ok = talvo::bench::run_phases(kit, {1, threads}, [&](talvo::bench::Phase& p) {
        return stream_once(p, session, model, ops, pcm, opt, threads);
    });
    talvo::bench::report_memory(weights);

    talvo_session_free(session);
    talvo_model_free(model);
    return ok ? 0 : 1;
}
