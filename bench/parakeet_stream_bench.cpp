// Cache-aware streaming latency of a random-weight parakeet with the
// dimensions of a 0.6-billion-parameter model (chunked_limited attention,
// left 70 / right 13 encoder frames, causal convolution, RNN-T head): audio is
// fed in small pieces as a live source would send it; reports the compute per
// chunk, per encoder frame of new audio (80 ms) and per plain feed, and the
// real-time factor of the whole stream.
//
//   talvo_parakeet_stream_bench [--seconds N] [--threads N] [--layers N] [--feed-ms N]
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
#include "talvo.h"

namespace {

using talvo::bench::now_s;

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

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: talvo_parakeet_stream_bench [--seconds N] [--threads N] "
                     "[--layers N] [--feed-ms N]\n");
        return 2;
    }

    talvo::bench::TempFolder dir("talvo_parakeet_stream_bench_");
    talvo::test::TinyParakeet desc = talvo::bench::large_parakeet(opt.layers);
    desc.head = "rnnt";
    desc.style = "chunked_limited";
    desc.att_left = 70;
    desc.att_right = 13;
    desc.att_choices = {70, 13, 70, 6, 70, 1, 70, 0};
    desc.conv_left = 8;
    desc.conv_right = 0;
    desc.normalize = "none";
    const double tw = now_s();
    const std::string path = desc.write((dir.path / "model.gguf").string());
    std::printf("model: %d layers, written in %.1f s\n", opt.layers, now_s() - tw);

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

    const std::vector<float> pcm = talvo::bench::make_audio(opt.seconds, 1);
    const size_t piece = static_cast<size_t>(opt.feed_ms) * 16;
    int rc = 0;
    Stats chunk_feeds, plain_feeds;
    int64_t frames_in_chunks = 0;  // encoder frames of new audio, 80 ms each
    int64_t max_latency_ms = 0;
    double wall = 0;
    talvo_stream_update up{};
    talvo_stream_params stream{};
    if (ops->stream_begin(session, nullptr, &stream) != TALVO_STATUS_OK) {
        std::fprintf(stderr, "stream_begin failed\n");
        rc = 1;
    }
    int64_t decoded_ms = 0;
    for (size_t pos = 0; rc == 0 && pos < pcm.size(); pos += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - pos));
        const double t0 = now_s();
        const talvo_status st = ops->stream_feed(session, pcm.data() + pos, n, &up);
        const double ms = (now_s() - t0) * 1000.0;
        wall += ms / 1000.0;
        if (st != TALVO_STATUS_OK) {
            std::fprintf(stderr, "stream_feed failed: status %d\n", static_cast<int>(st));
            rc = 1;
            break;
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
    double finish_ms = 0;
    if (rc == 0) {
        const double t0 = now_s();
        if (ops->stream_finish(session, &up) != TALVO_STATUS_OK) {
            std::fprintf(stderr, "stream_finish failed\n");
            rc = 1;
        }
        finish_ms = (now_s() - t0) * 1000.0;
        wall += finish_ms / 1000.0;
    }
    // The RNN-T decoder's share: the last chunk's encoder frames decoded again
    // from a fresh predictor state.
    double decoder_ms = 0;
    int decoder_frames = 0;
    if (rc == 0) {
        const auto& s = *static_cast<const talvo::parakeet::ParakeetSession*>(session);
        const auto& m = *static_cast<const talvo::parakeet::ParakeetModel*>(model);
        const int D = m.hparams.d_model;
        decoder_frames = static_cast<int>(s.streaming.enc_host.size()) / std::max(D, 1);
        const int reps = 3;
        for (int r = 0; r < reps && decoder_frames > 0; ++r) {
            talvo::parakeet::LstmState state;
            int32_t last = -1;
            std::vector<talvo::parakeet::DecodedToken> tokens;
            const double t0 = now_s();
            talvo::parakeet::decode_rnnt_stream(m.decoder, s.streaming.enc_host.data(),
                                                decoder_frames, D, state, last, 0, opt.threads,
                                                tokens);
            decoder_ms += (now_s() - t0) * 1000.0 / reps;
        }
    }
    if (rc == 0) {
        talvo_timings t{};
        talvo_timings_init(&t);
        talvo_get_timings(session, &t);
        double chunk_total = 0;
        for (double v : chunk_feeds.ms) chunk_total += v;
        std::printf("stream: %.0f s of audio in %d ms feeds, %d threads requested\n", opt.seconds,
                    opt.feed_ms, opt.threads);
        std::printf("%-22s %8zu  mean %8.1f ms  p50 %8.1f ms  p95 %8.1f ms  max %8.1f ms\n",
                    "feeds with a chunk", chunk_feeds.ms.size(), chunk_feeds.mean(),
                    chunk_feeds.pct(0.5), chunk_feeds.pct(0.95), chunk_feeds.pct(1.0));
        std::printf("%-22s %8zu  mean %8.1f ms  p50 %8.1f ms  p95 %8.1f ms  max %8.1f ms\n",
                    "feeds without", plain_feeds.ms.size(), plain_feeds.mean(),
                    plain_feeds.pct(0.5), plain_feeds.pct(0.95), plain_feeds.pct(1.0));
        std::printf("first chunks (graph builds, positional memo):");
        for (size_t i = 0; i < std::min<size_t>(4, chunk_feeds.ms.size()); ++i) {
            std::printf(" %.1f", chunk_feeds.ms[i]);
        }
        std::printf(" ms\n");
        std::printf("decoder alone on the last chunk's %d frames: %.1f ms\n", decoder_frames,
                    decoder_ms);
        std::printf(
            "per 80 ms of new audio: %.1f ms compute (%lld encoder frames in chunks)\n",
            frames_in_chunks > 0 ? chunk_total / static_cast<double>(frames_in_chunks) : 0.0,
            static_cast<long long>(frames_in_chunks));
        std::printf("finish: %.1f ms; largest latency reported: %lld ms\n", finish_ms,
                    static_cast<long long>(max_latency_ms));
        std::printf("stage totals: mel %.1f ms, chunk steps %.1f ms\n", t.mel_ms, t.encode_ms);
        std::printf("total: %.2f s wall for %.0f s audio, real-time factor %.4f; %d tokens\n", wall,
                    opt.seconds, wall / opt.seconds, talvo_n_tokens(session));
    }

    talvo_session_free(session);
    talvo_model_free(model);
    return rc;
}
