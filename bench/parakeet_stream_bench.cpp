// Cache-aware streaming latency of a random-weight parakeet with the
// dimensions of a 0.6-billion-parameter model (chunked_limited attention,
// left 70 / right 13 encoder frames, causal convolution, RNN-T head): audio is
// fed in small pieces as a live source would send it; reports the compute per
// chunk, per encoder frame of new audio (80 ms) and per plain feed, and the
// real-time factor of the whole stream.
//
//   talvo_parakeet_stream_bench [--seconds N] [--threads N] [--layers N] [--feed-ms N]
//                               [--busy N | --busy-only N]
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

struct Options {
    double seconds = 300;
    int threads = 0;
    int layers = 24;
    int feed_ms = 80;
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

// One whole stream from begin to finish, then the decoder alone on the last
// chunk's encoder frames.
bool stream_once(talvo::bench::Phase& p, talvo_session* session, talvo_model* model,
                 const talvo::ArchDescriptor* ops, const std::vector<float>& pcm,
                 const Options& opt, int threads) {
    const size_t piece = static_cast<size_t>(opt.feed_ms) * 16;
    Stats chunk_feeds, plain_feeds;
    int64_t frames_in_chunks = 0;  // encoder frames of new audio, 80 ms each
    int64_t max_latency_ms = 0;
    double wall = 0;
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
    for (size_t pos = 0; pos < pcm.size(); pos += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - pos));
        const double t0 = now_s();
        const talvo_status st = ops->stream_feed(session, pcm.data() + pos, n, &up);
        const double ms = (now_s() - t0) * 1000.0;
        wall += ms / 1000.0;
        if (st != TALVO_STATUS_OK) {
            std::fprintf(stderr, "stream_feed failed: status %d\n", static_cast<int>(st));
            return false;
        }
        if (up.decoded_ms != decoded_ms) {
            chunk_feeds.add(ms);
            frames_in_chunks += (up.decoded_ms - decoded_ms) / 80;
            decoded_ms = up.decoded_ms;
        } else {
            plain_feeds.add(ms);
        }
        max_latency_ms = std::max<int64_t>(max_latency_ms, up.latency_ms);
    }
    const double t0 = now_s();
    if (ops->stream_finish(session, &up) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "stream_finish failed\n");
        return false;
    }
    const double finish_ms = (now_s() - t0) * 1000.0;
    wall += finish_ms / 1000.0;

    // The RNN-T decoder's share: the last chunk's encoder frames decoded again
    // from a fresh predictor state.
    double decoder_ms = 0;
    const auto& s = *static_cast<const talvo::parakeet::ParakeetSession*>(session);
    const auto& m = *static_cast<const talvo::parakeet::ParakeetModel*>(model);
    const int D = m.hparams.d_model;
    const int decoder_frames = static_cast<int>(s.streaming.enc_host.size()) / std::max(D, 1);
    const int reps = 3;
    for (int r = 0; r < reps && decoder_frames > 0; ++r) {
        talvo::parakeet::LstmState state;
        int32_t last = -1;
        std::vector<talvo::parakeet::DecodedToken> tokens;
        const double d0 = now_s();
        talvo::parakeet::decode_rnnt_stream(m.decoder, s.streaming.enc_host.data(), decoder_frames,
                                            D, state, last, 0, opt.threads, tokens);
        decoder_ms += (now_s() - d0) * 1000.0 / reps;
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
    p.figure("decoder alone on the last chunk's " + std::to_string(decoder_frames) + " frames",
             decoder_ms, "ms");
    p.figure("compute per 80 ms of new audio",
             frames_in_chunks > 0 ? chunk_total / static_cast<double>(frames_in_chunks) : 0.0,
             "ms");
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
    p.figure("stream wall", wall, "s");
    p.figure("stream real-time factor", wall / opt.seconds, "");
    p.figure("tokens", talvo_n_tokens(session), "");
    return true;
}

int main(int argc, char** argv) {
    talvo::bench::Options kit;
    Options opt;
    if (!talvo::bench::take_options(argc, argv, kit) || !parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: talvo_parakeet_stream_bench [--seconds N] [--threads N] "
                     "[--layers N] [--feed-ms N] [--busy N | --busy-only N]\n");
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
    const int64_t weights = talvo::bench::write_parakeet(desc, path);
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
