/*
 * Tests the quelo Kit wrapper over the talvo C API, linked here against the fake engine. Each test
 * scripts the engine's behaviour through small JSON model files and checks what reached it through
 * the fake's process-wide call record. Helpers load a model and wrap it in a speech session or a
 * voice-detector session, recording any error as a test failure. The cases cover error kinds and
 * messages, backend mapping, version checks, and input checks made before any engine call. They
 * also cover handle lifetimes, how run options are passed, partial and collected results, and
 * streamed detection. Tests that inspect calls clear the record first, because it spans the whole
 * process.
 */
#include "kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fake_models.h"

namespace {

using quelo::KitError;
using quelo::KitModel;
using quelo::KitSession;
using quelo::KitVad;
using Kind = KitError::Kind;

// Filters the call record by name and keeps its order. What it sees depends on the last
// clear_calls.
std::vector<nlohmann::json> calls_named(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& c : fake_engine::calls())
        if (c["call"] == name) out.push_back(c);
    return out;
}

// Loads with the given backend, Auto by default, and reports the error's display text as a
// non-fatal test failure.
KitModel load_ok(const std::string& path, quelo::KitBackend backend = quelo::KitBackend::Auto) {
    auto m = KitModel::load(path, {backend, nullptr});
    if (!m) ADD_FAILURE() << m.error().display();
    return std::move(m).value();
}

// The model returned by load_ok is a temporary handed straight to create. LastHolderFreesTheModel
// shows the session keeps the model alive until the session is freed.
KitSession session_on(const std::string& path) {
    talvo_session_params params;
    talvo_session_params_init(&params);
    auto s = KitSession::create(load_ok(path), params);
    if (!s) ADD_FAILURE() << s.error().display();
    return std::move(s).value();
}

// Loads on the CPU backend with one thread, the same detector settings the program test expects
// from quelo-voice.
KitVad vad_on(const std::string& path) {
    talvo_vad_session_params params;
    talvo_vad_session_params_init(&params);
    params.n_threads = 1;
    auto v = KitVad::create(load_ok(path, quelo::KitBackend::Cpu), params);
    if (!v) ADD_FAILURE() << v.error().display();
    return std::move(v).value();
}

// Each status maps to a kind and displays as "prefix: context: engine text (status n)". Status 0
// and unknown codes have no prefix, so 99 gives "run: unknown status (status 99)". No error built
// from a status alone carries a partial result.
TEST(KitError, EveryStatusHasItsPrefixAndText) {
    const struct {
        int status;
        Kind kind;
        const char* display;
    } cases[] = {
        {0, Kind::Other, "run: ok (status 0)"},
        {1, Kind::InvalidArgument, "invalid argument: run: invalid argument (status 1)"},
        {2, Kind::NotImplemented, "not implemented by this model: run: not implemented (status 2)"},
        {3, Kind::FileNotFound, "model file not found: run: file not found (status 3)"},
        {4, Kind::LoadFailed, "model load failed: run: gguf load error (status 4)"},
        {5, Kind::LoadFailed, "model load failed: run: unsupported architecture (status 5)"},
        {6, Kind::LoadFailed, "model load failed: run: unsupported variant (status 6)"},
        {7, Kind::OutOfMemory, "out of memory: run: out of memory (status 7)"},
        {8, Kind::Backend, "backend error: run: backend error (status 8)"},
        {9, Kind::InvalidArgument, "invalid argument: run: sample rate mismatch (status 9)"},
        {10, Kind::Unsupported, "unsupported request: run: unsupported language (status 10)"},
        {11, Kind::Unsupported, "unsupported request: run: unsupported task (status 11)"},
        {12, Kind::Unsupported,
         "unsupported request: run: unsupported timestamp granularity (status 12)"},
        {13, Kind::Aborted, "operation aborted: run: aborted by callback (status 13)"},
        {14, Kind::StructSize,
         "ABI struct-size mismatch: run: caller-owned struct missing or has bad struct_size "
         "(status 14)"},
        {15, Kind::Unsupported,
         "unsupported request: run: model does not support runtime PNC control (reserved; not "
         "currently returned) (status 15)"},
        {16, Kind::Unsupported,
         "unsupported request: run: model does not support runtime ITN control (reserved; not "
         "currently returned) (status 16)"},
        {17, Kind::InputTooLong,
         "input too long: run: input audio too long for model context (status 17)"},
        {18, Kind::Truncated,
         "output truncated before end-of-stream: run: output truncated: decode hit the "
         "context/generation cap before end-of-stream (status 18)"},
        {19, Kind::Repetition,
         "output began repeating before end-of-stream: run: output repetition: decode stopped "
         "when the output began repeating itself (status 19)"},
        {20, Kind::UnsupportedRole,
         "unsupported role: run: model does not serve the requested role (status 20)"},
        {21, Kind::InputTooShort, "input too short: run: input audio too short (status 21)"},
        {99, Kind::Other, "run: unknown status (status 99)"},
        {-1, Kind::Other, "run: unknown status (status -1)"},
    };
    for (const auto& c : cases) {
        const KitError e = KitError::from_status(c.status, "run");
        EXPECT_EQ(e.kind(), c.kind) << c.status;
        EXPECT_EQ(e.display(), c.display) << c.status;
        EXPECT_FALSE(e.partial());
    }
    // Without a context, the middle part of the display is dropped.
    EXPECT_EQ(KitError::from_status(3, std::nullopt).display(),
              "model file not found: file not found (status 3)");
    // Errors built directly from a kind and a text show the kind's prefix, then the text.
    EXPECT_EQ(KitError(Kind::VersionMismatch, "x").display(), "native library version mismatch: x");
    EXPECT_EQ(KitError(Kind::Busy, "y").display(), "model busy: y");
}

// KitBackend values 0 to 6 follow the table's order, yet CpuAccel, third in that order, maps to
// the request value 4. This check pins that value down.
TEST(KitBackend, OptionIndexTable) {
    const talvo_backend_request want[] = {
        TALVO_BACKEND_AUTO,   TALVO_BACKEND_CPU,  TALVO_BACKEND_CPU_ACCEL, TALVO_BACKEND_METAL,
        TALVO_BACKEND_VULKAN, TALVO_BACKEND_CUDA, TALVO_BACKEND_ROCM};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(quelo::backend_request(static_cast<quelo::KitBackend>(i)), want[i]) << i;
    EXPECT_EQ(quelo::backend_request(quelo::KitBackend::CpuAccel), 4);
}

TEST(KitVersion, BaseVersionsMustMatch) {
    const char* kMismatch01 =
        "loaded talvo library is 0.4.1, but these bindings were generated for 0.4.0 (base "
        "versions must match pre-1.0)";
    EXPECT_EQ(quelo::version_mismatch("0.4.1"), kMismatch01);
    for (const char* same : {"0.4.0", "0.4.0-dev", "0.4.0.", "0.4.0+build7"})
        EXPECT_FALSE(quelo::version_mismatch(same)) << same;
    for (const char* other : {"0.4", "0.4.0.1", "v0.4.0", "", "1.0.0"})
        EXPECT_TRUE(quelo::version_mismatch(other)) << other;
}

// check_no_nul reports the index of the first NUL, so "a\0\0" gives 1 and text without a NUL gives
// no error. check_i32_length accepts 2147483647 and rejects 2147483648.
TEST(KitChecks, InteriorNulAndI32Lengths) {
    const struct {
        std::string text;
        long position;  // -1: none
    } cases[] = {{"plain", -1},
                 {"", -1},
                 {std::string("\0", 1), 0},
                 {std::string("abcde\0x", 7), 5},
                 {std::string("a\0\0", 3), 1}};
    for (const auto& c : cases) {
        const auto e = quelo::check_no_nul(c.text);
        ASSERT_EQ(e.has_value(), c.position >= 0);
        if (e) {
            EXPECT_EQ(e->kind(), Kind::InteriorNul);
            EXPECT_EQ(e->display(),
                      "string contains an interior NUL byte: nul byte found in provided data at "
                      "position: " +
                          std::to_string(c.position));
        }
    }
    EXPECT_FALSE(quelo::check_i32_length(2147483647u));
    const auto e = quelo::check_i32_length(2147483648u);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->display(), "invalid argument: length 2147483648 exceeds i32::MAX");
}

TEST(KitModelLoad, FailuresAndBackendRequests) {
    talvo::test::TempDir dir;
    fake_engine::clear_calls();
    const std::string missing = dir.file("missing.gguf");
    // A default options object still reaches the engine, which reports status 3 for a missing
    // file. A file that isn't JSON gives status 4 through the fake.
    auto m = KitModel::load(missing, {});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(),
              "model file not found: load " + missing + ": file not found (status 3)");

    const std::string junk = voice_test::write_model(dir, "junk.gguf", "not json");
    EXPECT_EQ(KitModel::load(junk, {}).error().display(),
              "model load failed: load " + junk + ": gguf load error (status 4)");

    fake_engine::clear_calls();
    auto nul = KitModel::load(std::string("abcde\0x", 7), {});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at "
              "position: 5");
    // A path with a NUL is rejected inside the wrapper, so no model_load call is recorded.
    EXPECT_TRUE(calls_named("model_load").empty());

    const std::string vad = voice_test::vad_model(dir);
    // Every backend option reaches model_load as its request value, and no device is passed.
    for (int i = 0; i < 7; ++i) {
        fake_engine::clear_calls();
        load_ok(vad, static_cast<quelo::KitBackend>(i));
        const auto loads = calls_named("model_load");
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0]["backend"], quelo::backend_request(static_cast<quelo::KitBackend>(i)));
        EXPECT_EQ(loads[0]["device"], false);
    }
}

TEST(KitModelLoad, LastHolderFreesTheModel) {
    talvo::test::TempDir dir;
    const std::string asr = voice_test::asr_model(dir);
    fake_engine::clear_calls();
    {
        KitSession session = session_on(asr);  // the loaded handle itself is gone already
        EXPECT_TRUE(calls_named("model_free").empty());
        // Moving the session transfers ownership without freeing anything, so only one
        // session_free happens when scope ends.
        KitSession moved = std::move(session);
        EXPECT_TRUE(calls_named("session_free").empty());
    }
    std::vector<std::string> order;
    for (auto& c : fake_engine::calls()) order.push_back(c["call"]);
    // The session is freed before the model, and each is freed exactly once.
    EXPECT_EQ(order, (std::vector<std::string>{"model_load", "session_init", "session_free",
                                               "model_free"}));
}

// A role mismatch shows up only when a session is created, with context "session init" or "vad
// session init".
TEST(KitSessions, RoleErrorsCarryTheirContext) {
    talvo::test::TempDir dir;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    auto s = KitSession::create(load_ok(voice_test::vad_model(dir)), sp);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(),
              "unsupported role: session init: model does not serve the requested role "
              "(status 20)");
    talvo_vad_session_params vp;
    talvo_vad_session_params_init(&vp);
    auto v = KitVad::create(load_ok(voice_test::asr_model(dir)), vp);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(),
              "unsupported role: vad session init: model does not serve the requested role "
              "(status 20)");
}

TEST(KitRun, DefaultOptionsReachTheEngine) {
    talvo::test::TempDir dir;
    KitSession session = session_on(voice_test::asr_model(dir));
    fake_engine::clear_calls();
    // n_samples is taken from the audio's length, here 320 silent samples.
    const std::vector<float> audio(320, 0.0f);
    ASSERT_TRUE(session.run({}, audio));
    const auto runs = calls_named("run");
    ASSERT_EQ(runs.size(), 1u);
    // Defaults: task 0, timestamps 1, family_option -1, every text null, no vocabulary and no
    // extension.
    const nlohmann::json want = {{"call", "run"},
                                 {"n_samples", 320},
                                 {"task", 0},
                                 {"timestamps", 1},
                                 {"pnc", 0},
                                 {"itn", 0},
                                 {"diarize", 0},
                                 {"language", nullptr},
                                 {"target_language", nullptr},
                                 {"keep_special_tokens", 0},
                                 {"extension", nullptr},
                                 {"family_option", -1},
                                 {"vocabulary", nullptr},
                                 {"n_vocabulary", 0},
                                 {"prompt", nullptr},
                                 {"transcript_prefix", nullptr}};
    EXPECT_EQ(runs[0], want) << runs[0].dump();
}

TEST(KitRun, EveryOptionReachesTheEngine) {
    talvo::test::TempDir dir;
    KitSession session = session_on(voice_test::asr_model(dir));
    quelo::KitRunOptions o;
    o.task = 1;
    o.timestamps = 3;
    o.pnc = 2;
    o.itn = 1;
    o.diarize = 2;
    o.keep_special_tokens = 1;
    o.family_option = 4;
    o.language = "de";
    o.target_language = "en";
    o.prompt = "context";
    o.transcript_prefix = "so";
    o.vocabulary = {"talvo", "quelo"};
    // Setting the whisper options adds an extension struct to the run.
    o.whisper = quelo::KitWhisperOptions{};
    o.whisper->initial_prompt = "hi";
    o.whisper->condition_on_prev_tokens = true;
    o.whisper->temperature = 0.5f;
    o.whisper->seed = 7;
    fake_engine::clear_calls();
    // Empty audio still makes a run call, with n_samples 0.
    ASSERT_TRUE(session.run(o, {}));
    const auto run = calls_named("run").at(0);
    EXPECT_EQ(run["n_samples"], 0);
    EXPECT_EQ(run["task"], 1);
    EXPECT_EQ(run["timestamps"], 3);
    EXPECT_EQ(run["pnc"], 2);
    EXPECT_EQ(run["itn"], 1);
    EXPECT_EQ(run["diarize"], 2);
    EXPECT_EQ(run["keep_special_tokens"], 1);
    EXPECT_EQ(run["family_option"], 4);
    EXPECT_EQ(run["language"], "de");
    EXPECT_EQ(run["target_language"], "en");
    EXPECT_EQ(run["prompt"], "context");
    EXPECT_EQ(run["transcript_prefix"], "so");
    // The vocabulary goes through as a list of strings plus its count.
    EXPECT_EQ(run["vocabulary"], nlohmann::json({"talvo", "quelo"}));
    EXPECT_EQ(run["n_vocabulary"], 2);
    const auto& ext = run["extension"];
    // The extension carries its own size, 80 bytes, and a kind tag.
    EXPECT_EQ(ext["struct_size"], 80);
    EXPECT_EQ(ext["kind"], "WHRN");
    EXPECT_EQ(ext["initial_prompt"], "hi");
    EXPECT_EQ(ext["condition_on_prev_tokens"], 1);
    EXPECT_EQ(ext["temperature"].get<float>(), 0.5f);
    EXPECT_EQ(ext["seed"], 7);
    // Options not given keep the engine's defaults.
    EXPECT_EQ(ext["max_prev_tokens"], 223);
    EXPECT_EQ(ext["temperature_inc"].get<float>(), 0.2f);
    EXPECT_EQ(ext["compression_ratio_threshold"].get<float>(), 2.4f);
    EXPECT_EQ(ext["logprob_threshold"].get<float>(), -1.0f);
    EXPECT_EQ(ext["no_speech_threshold"].get<float>(), 0.6f);
    EXPECT_EQ(ext["max_initial_timestamp"].get<float>(), 1.0f);
}

// Every text option is checked for a NUL before the engine is called. None of these runs reaches
// it, so the call record stays empty.
TEST(KitRun, InteriorNulInAnyTextStopsTheRun) {
    talvo::test::TempDir dir;
    KitSession session = session_on(voice_test::asr_model(dir));
    const std::string bad("ab\0c", 4);
    // Builds default options and applies one change, so each case differs in a single field.
    const auto with = [&](auto set) {
        quelo::KitRunOptions o;
        set(o);
        return o;
    };
    const quelo::KitRunOptions cases[] = {
        with([&](auto& o) { o.language = bad; }),
        with([&](auto& o) { o.target_language = bad; }),
        with([&](auto& o) { o.prompt = bad; }),
        with([&](auto& o) { o.transcript_prefix = bad; }),
        with([&](auto& o) {
            // The NUL sits in the second vocabulary entry, yet its reported position is still 2,
            // counted within that entry.
            o.vocabulary = {"ok", bad};
        }),
        with([&](auto& o) {
            o.whisper.emplace();
            o.whisper->initial_prompt = bad;
        }),
    };
    fake_engine::clear_calls();
    for (const auto& o : cases) {
        auto r = session.run(o, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::InteriorNul);
        // Position 2 is the NUL in "ab\0c" for every field.
        EXPECT_EQ(r.error().nul_position(), 2u);
    }
    EXPECT_TRUE(calls_named("run").empty());
}

TEST(KitRun, FailedRunsAndPartialResults) {
    talvo::test::TempDir dir;
    // Scripted runs are used in call order: statuses 18, 19 and 13, then the status-8 default for
    // every later call. The fake also refuses timestamp granularity 3.
    KitSession session = session_on(voice_test::asr_model(
        dir, R"(,"runs":[{"status":18,"text":"partial"},{"status":19,"text":"again"},
                 {"status":13,"text":"stopped"}],
            "default":{"status":8,"text":"lost"},"refuse_timestamps":[3])"));
    const struct {
        Kind kind;
        const char* partial;  // nullptr: none
    } cases[] = {{Kind::Truncated, "partial"},
                 {Kind::Repetition, "again"},
                 {Kind::Aborted, "stopped"},
                 {Kind::Backend, nullptr}};
    for (const auto& c : cases) {
        auto r = session.run({}, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // Statuses 18, 19 and 13 keep the run's result as a partial one, with its text. Status 8
        // keeps nothing.
        ASSERT_EQ(r.error().partial().has_value(), c.partial != nullptr);
        if (c.partial) {
            EXPECT_EQ(r.error().partial()->text, c.partial);
        }
    }
    // The fifth run falls back to the default again.
    EXPECT_EQ(session.run({}, {}).error().display(),
              "backend error: run: backend error (status 8)");
    quelo::KitRunOptions words;
    words.timestamps = 3;
    // Asking for the refused granularity gives status 12, even though the default run would give
    // 8.
    EXPECT_EQ(session.run(words, {}).error().display(),
              "unsupported request: run: unsupported timestamp granularity (status 12)");
}

TEST(KitRun, CollectedResult) {
    talvo::test::TempDir dir;
    // Texts given as byte arrays contain bytes that are not UTF-8. The expectations below show
    // each such byte replaced with EF BF BD, in the full text and in word texts alike.
    KitSession session = session_on(voice_test::asr_model(
        dir, R"(,"runs":[{"text":[104,255,105],"raw_text":"raw","language":"en","timestamps":3,
                 "words":[["Hello,",0,300,0,0,2],[[119,192],300,520,0,2,1]],
                 "segments":[["Hello, w",0,520,0,2,0,3,1]],
                 "tokens":[["Hel",11,0,100,0.5,0,0]],
                 "speakers":[[0,520,1,0.75]],"timings":[1,2,3,4]},
                {"language":"","timestamps":7}])"));
    auto r = session.run({}, {});
    ASSERT_TRUE(r) << r.error().display();
    // Words, segments, tokens and speaker spans are copied field by field from the scripted
    // arrays, in the positional order the fake defines.
    const quelo::KitResult& k = r.value();
    EXPECT_EQ(k.text, "h\xef\xbf\xbdi");
    EXPECT_EQ(k.raw_text, "raw");
    EXPECT_EQ(k.language, "en");
    EXPECT_EQ(k.returned_timestamps, 3u);
    ASSERT_EQ(k.words.size(), 2u);
    EXPECT_EQ(k.words[0].text, "Hello,");
    EXPECT_EQ(k.words[0].t1_ms, 300);
    EXPECT_EQ(k.words[0].n_tokens, 2);
    EXPECT_EQ(k.words[1].text, "w\xef\xbf\xbd");
    EXPECT_EQ(k.words[1].first_token, 2);
    ASSERT_EQ(k.segments.size(), 1u);
    EXPECT_EQ(k.segments[0].text, "Hello, w");
    EXPECT_EQ(k.segments[0].t1_ms, 520);
    EXPECT_EQ(k.segments[0].n_words, 2);
    EXPECT_EQ(k.segments[0].n_tokens, 3);
    EXPECT_EQ(k.segments[0].speaker, 1);
    ASSERT_EQ(k.tokens.size(), 1u);
    EXPECT_EQ(k.tokens[0].text, "Hel");
    EXPECT_EQ(k.tokens[0].id, 11);
    EXPECT_EQ(k.tokens[0].confidence, 0.5f);
    EXPECT_EQ(k.tokens[0].word, 0);
    ASSERT_EQ(k.speaker_segments.size(), 1u);
    EXPECT_EQ(k.speaker_segments[0].end_ms, 520);
    EXPECT_EQ(k.speaker_segments[0].score, 0.75f);
    EXPECT_EQ(k.timings.load_ms, 1.0f);
    EXPECT_EQ(k.timings.decode_ms, 4.0f);

    // The second scripted run has an empty language code and a timestamp kind of 7.
    auto empty = session.run({}, {});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.value().language) << "an empty code means no language";
    EXPECT_EQ(empty.value().returned_timestamps, 0u) << "kinds outside 0..4 read as 0";
    EXPECT_TRUE(empty.value().words.empty());
}

TEST(KitVadFeed, ProbabilitiesPositionsAndFailures) {
    talvo::test::TempDir dir;
    // A window of 4 samples, with the third feed of the session scripted to fail with status 8.
    const std::string path = voice_test::write_model(
        dir, "vad.json", R"({"fake":"vad","window":4,"fail_feeds":[[3,8]]})");
    KitVad vad = vad_on(path);
    // Ten samples fill two windows and leave two carried over. Each window's probability is its
    // first sample, so the result is 0.1 and 0.9.
    auto first = vad.feed(std::vector<float>{0.1f, 0, 0, 0, 0.9f, 0, 0, 0, 0.5f, 0});
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value().probs, (std::vector<float>{0.1f, 0.9f}));
    // stream_position is the index of the first window reported by this feed: 0 here, 2 for the
    // window completed next.
    EXPECT_EQ(first.value().stream_position, 0);
    EXPECT_TRUE(first.value().segments.empty());
    auto second = vad.feed(std::vector<float>{0, 0});  // completes the carried window
    ASSERT_TRUE(second);
    // The carried samples 0.5 and 0, plus two new ones, fill window 2, whose probability is 0.5.
    EXPECT_EQ(second.value().probs, std::vector<float>{0.5f});
    EXPECT_EQ(second.value().stream_position, 2);

    // The third feed fails as scripted with status 8, whatever samples it holds.
    EXPECT_EQ(vad.feed(std::vector<float>{0, 0, 0, 0}).error().display(),
              "backend error: vad stream feed: backend error (status 8)");
    // A NaN sample gives status 1 from the engine.
    EXPECT_EQ(vad.feed(std::vector<float>{0, NAN}).error().display(),
              "invalid argument: vad stream feed: invalid argument (status 1)");

    fake_engine::clear_calls();
    // Reset issues a single vad_reset call. Afterwards positions restart at 0, and no samples from
    // earlier feeds are placed ahead of new ones.
    vad.reset_stream();
    EXPECT_EQ(calls_named("vad_reset").size(), 1u);
    auto fresh = vad.feed(std::vector<float>{0.7f, 0, 0, 0});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh.value().probs, std::vector<float>{0.7f});
    EXPECT_EQ(fresh.value().stream_position, 0);
}

}  // namespace
