// whisper batch run: on CPU-class devices every recording through the single
// run; through the GPU-class seam the batched path against single runs, on
// position-keyed models (exact scripts) and on a random-weight model (greedy
// tokens, with the reference's logit margins), the per-recording hand-overs
// to the single run, the routing of whole batches, seeds, the capacity stop,
// abort, cache reuse and the window's growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "arch.h"
#include "arch/whisper/batch_decode.h"
#include "arch/whisper/batch_run.h"
#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "batch.h"
#include "graph/compute.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/whisper_reference.h"
#include "support/whisper_scripted.h"
#include "support/whisper_session.h"

namespace talvo::whisper {
namespace {

using test::LogCapture;
using test::ScriptedWhisper;
using test::TempDir;
using test::TinyWhisper;

constexpr int32_t kEot = 50257;
constexpr int32_t kNoSpeech = 50362;
constexpr int32_t kNoTimestamps = 50363;
constexpr int32_t kT0 = 50364;
constexpr int32_t kSop = 50361;
int32_t T(double seconds) { return kT0 + static_cast<int32_t>(std::lround(seconds / 0.02)); }

constexpr int kWindowSamples = 32000;  // the tiny models' S (200 frames)

using Loaded = test::WhisperRig;
using Params = test::WhisperParams;
using Segs = test::WhisperSegments;
std::vector<float> noise(size_t n, uint32_t seed) { return test::whisper_noise(n, seed); }

// What a record and a single run are compared on.
struct Record {
    // status starts as OK so a Record built field by field from a successful run needs no status;
    // expected records below spell it as 0.
    int status = TALVO_STATUS_OK;
    std::string text, raw, language;
    Segs segments;
    // Holds the result's returned_timestamps; every expected record written out in these tests
    // gives it as 0.
    int32_t kind = 0;
    // std::tie compares the six fields as tuples, so segments must match in count, order, text and
    // both times.
    bool operator==(const Record& o) const {
        return std::tie(status, text, raw, language, segments, kind) ==
               std::tie(o.status, o.text, o.raw, o.language, o.segments, o.kind);
    }
};
// gtest uses this printer to show a mismatching Record; each segment prints as (text t0 t1) in
// milliseconds.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    os << "{status " << r.status << ", text \"" << r.text << "\", raw \"" << r.raw
       << "\", language \"" << r.language << "\", kind " << r.kind << ", segments";
    for (const auto& [t, a, b] : r.segments) os << " (" << t << " " << a << " " << b << ")";
    return os << "}";
}

// Flattens a stored BatchResult into the fields compared here; segment times stay in milliseconds.
Record record_of(const BatchResult& b) {
    Record r;
    r.status = b.status;
    r.text = b.text;
    r.raw = b.raw_text;
    r.language = b.language;
    r.kind = b.returned_timestamps;
    for (const auto& seg : b.segments) r.segments.emplace_back(seg.text, seg.t0_ms, seg.t1_ms);
    return r;
}

// Records of the latest batch call, in batch_results order, which the tests line up index by index
// with the input audio.
std::vector<Record> records(Loaded& l) {
    std::vector<Record> out;
    for (const BatchResult& b : l.s().batch_results) out.push_back(record_of(b));
    return out;
}

// The same recordings through talvo_run, one by one.
std::vector<Record> single_runs(Loaded& l, const std::vector<std::vector<float>>& audio,
                                const talvo_run_params* p) {
    std::vector<Record> out;
    for (const auto& a : audio) {
        // Each call is a separate talvo_run on the same session, so each record depends only on
        // its own recording and the params.
        const talvo_status st = talvo_run(l.session, a.data(), static_cast<int>(a.size()), p);
        BatchResult failed;
        failed.status = st;
        // A failed run takes no snapshot: its record carries only the status, with empty text and
        // segments and kind 0, the same shape the batch stores for a refused recording.
        out.push_back(record_of(st == TALVO_STATUS_OK ? snapshot_result(l.session, st) : failed));
    }
    return out;
}

// The batch's perf line, or "" when the batched path did not run.
std::string perf_line(const LogCapture& log) {
    // rfind with position 0 can only match at the start of a line, so this finds the first line
    // that begins with the prefix.
    for (const auto& line : log.lines()) {
        if (line.text.rfind("whisper run_batch: n=", 0) == 0) return line.text;
    }
    return "";
}

// Prompt [sot, en, transcribe] with timestamps: the first choice comes from
// position 2.
ScriptedWhisper timestamped_script() {
    ScriptedWhisper s;
    // aim(position, token) scripts the token chosen at that decoder position; with this
    // three-token prompt the decode yields T(0), 'a', T(1.0), then end-of-text, giving raw
    // "<|0.00|>a<|1.00|>".
    s.aim(2, T(0)).aim(3, 'a').aim(4, T(1.0)).aim(5, kEot);
    return s;
}

std::vector<std::vector<float>> three_recordings() {
    // One full window and two shorter recordings of 9000 and 20000 samples, each with its own
    // seed, so records can be told apart by index.
    return {noise(kWindowSamples, 1), noise(9000, 2), noise(20000, 3)};
}

// ---- CPU-class devices: the single run, recording by recording ----------

TEST(WhisperBatch, CpuKindRunsEachRecordingAlone) {
    // No device kind given, so the rig stands for a CPU-class device and the batch must fall back
    // to single runs.
    Loaded l(timestamped_script().spec());
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    Params p;
    const auto audio = three_recordings();
    LogCapture log;
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    // The pointer list replaces the second recording's samples with nullptr: that recording alone
    // is refused, while the batch call as a whole still returns 0.
    ASSERT_EQ(l.batch(audio, &p.p, {audio[0].data(), nullptr, audio[2].data()}), 0);
    // An empty perf line shows the batched path never ran on this device kind.
    EXPECT_EQ(perf_line(log), "");
    const std::vector<Record> got = records(l);
    ASSERT_EQ(got.size(), 3u);
    // The single runs get valid audio for all three recordings, so the second expected record is
    // overwritten with the refused shape the batch must store.
    std::vector<Record> want = single_runs(l, audio, &p.p);
    want[1] = Record{TALVO_STATUS_INVALID_ARGUMENT, "", "", "", {}, 0};
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0].raw, "<|0.00|>a<|1.00|>");

    // Word timestamps: every single run refuses them.
    Params word(TALVO_TIMESTAMPS_WORD);
    ASSERT_EQ(l.batch(audio, &word.p), 0);
    for (const Record& r : records(l)) EXPECT_EQ(r.status, TALVO_STATUS_UNSUPPORTED_TIMESTAMPS);
}

TEST(WhisperBatch, BadArgumentsAreRefusedWithoutRecords) {
    // Each call below breaks exactly one argument while the others stay valid, so each status
    // traces to that argument alone.
    Loaded l(timestamped_script().spec(), DEVICE_KIND_CUDA);
    const std::vector<float> a = noise(1000, 1);
    const float* ptrs[] = {a.data(), a.data()};
    const int counts[] = {1000, 1000};
    Params p;
    EXPECT_EQ(whisper_run_batch(nullptr, ptrs, counts, 2, &p.p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run_batch(l.session, nullptr, counts, 2, &p.p),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run_batch(l.session, ptrs, nullptr, 2, &p.p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run_batch(l.session, ptrs, counts, 0, &p.p), TALVO_STATUS_INVALID_ARGUMENT);
    // A struct_size of 79 does not match the extension struct, which is reported as
    // BAD_STRUCT_SIZE rather than INVALID_ARGUMENT.
    p.ext.struct_size = 79;
    EXPECT_EQ(whisper_run_batch(l.session, ptrs, counts, 2, &p.p), TALVO_STATUS_BAD_STRUCT_SIZE);
    // Refused calls store no records at all, not even failed ones.
    EXPECT_TRUE(l.s().batch_results.empty());
    end_run(l.session);
}

TEST(WhisperBatch, SerialAbortKeepsTheRecordsStoredBefore) {
    Loaded l(timestamped_script().spec());
    Params p;
    int polls = 0;
    l.s().abort_user_data = &polls;
    // The first recording's run polls at its start, its window and its steps;
    // the abort comes before the second recording.
    l.s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 6; };
    const auto audio = three_recordings();
    EXPECT_EQ(l.batch(audio, &p.p), TALVO_STATUS_ABORTED);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    // The first recording's record is kept in full even though the batch as a whole reports
    // ABORTED.
    EXPECT_EQ(l.s().batch_results[0].text, "a");
    // polls is declared after l and destroyed first, so the callback is cleared before the rig can
    // outlive the counter.
    l.s().abort_callback = nullptr;
}

// ---- the batched path, through the GPU-class seam -----------------------

TEST(WhisperBatch, ScriptedRecordingsDecodeTogetherAsAlone) {
    // The seam rig takes the batched path while the CPU rig, with the same script, supplies the
    // single-run records to compare against.
    Loaded cuda(timestamped_script().spec(), DEVICE_KIND_CUDA);
    Loaded cpu(timestamped_script().spec());
    const auto audio = three_recordings();
    for (int32_t ts : {TALVO_TIMESTAMPS_SEGMENT, TALVO_TIMESTAMPS_NONE}) {
        Params p(ts);
        LogCapture log;
        test::EnvGuard env("TALVO_PERF_DEBUG", "1");
        ASSERT_EQ(cuda.batch(audio, &p.p), 0);
        // "batched=3 serial=0" means all three recordings were decoded together and none was
        // handed over to a single run.
        EXPECT_NE(perf_line(log).find("batched=3 serial=0"), std::string::npos) << log.dump();
        const std::vector<Record> got = records(cuda);
        EXPECT_EQ(got, single_runs(cpu, audio, &p.p)) << ts;
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].text, "a");
        // Without timestamps the segment carries times 0 and 0; with segment timestamps the
        // scripted T(0) and T(1.0) give 0 to 1000 ms.
        EXPECT_EQ(got[2].segments,
                  (ts == TALVO_TIMESTAMPS_NONE ? Segs{{"a", 0, 0}} : Segs{{"a", 0, 1000}}));
    }
}

TEST(WhisperBatch, LanguageIsDetectedPerRecording) {
    ScriptedWhisper s = timestamped_script();
    // The strength 25 makes the aim outweigh every other token at position 0.
    s.aim(0, 50260, 25.0f);  // "<|de|>" wins at the start-of-transcript token
    Loaded cuda(s.spec(), DEVICE_KIND_CUDA);
    Loaded cpu(s.spec());
    // A nullptr language asks for detection, so each recording runs its own language step before
    // transcribing.
    Params p(TALVO_TIMESTAMPS_SEGMENT, nullptr);
    const auto audio = three_recordings();
    LogCapture log;
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    ASSERT_EQ(cuda.batch(audio, &p.p), 0);
    EXPECT_NE(perf_line(log).find("batched=3 serial=0"), std::string::npos) << log.dump();
    const std::vector<Record> got = records(cuda);
    EXPECT_EQ(got, single_runs(cpu, audio, &p.p));
    // The script is keyed by position, not audio, so every recording detects the same language.
    for (const Record& r : got) EXPECT_EQ(r.language, "de");
}

TEST(WhisperBatch, EnglishOnlyModelsRouteOtherLanguagesAndTranslationToTheSingleRun) {
    ScriptedWhisper s;
    s.aim(0, T(0)).aim(1, 'a').aim(2, T(1.0)).aim(3, kEot);  // prompt [sot]
    // Without language detection or translation the model accepts only English transcription on
    // the batched path.
    s.base.lang_detect = false;
    s.base.translate = false;
    Loaded cuda(s.spec(), DEVICE_KIND_CUDA);
    ASSERT_EQ(cuda.status, TALVO_STATUS_OK);
    struct Row {
        const char* language;
        int32_t task;
        bool batched;
    } rows[] = {{"en", TALVO_TASK_RECOGNIZE, true},
                {"", TALVO_TASK_RECOGNIZE, true},
                {"de", TALVO_TASK_RECOGNIZE, false},
                {"en", TALVO_TASK_TRANSLATE, false}};
    for (const Row& r : rows) {
        Params p(TALVO_TIMESTAMPS_SEGMENT, r.language);
        p.p.task = r.task;
        LogCapture log;
        test::EnvGuard env("TALVO_PERF_DEBUG", "1");
        ASSERT_EQ(cuda.batch(three_recordings(), &p.p), 0);
        // The perf line exists exactly when the row is expected to batch; refused rows never reach
        // it.
        EXPECT_EQ(perf_line(log).empty(), !r.batched) << r.language << " " << r.task;
        for (const Record& rec : records(cuda)) {
            // Rows that are not batched are refused for every recording with INVALID_ARGUMENT
            // rather than decoded.
            EXPECT_EQ(rec.status, r.batched ? TALVO_STATUS_OK : TALVO_STATUS_INVALID_ARGUMENT);
            if (r.batched) {
                EXPECT_EQ(rec.raw, "<|0.00|>a<|1.00|>");
            }
        }
    }
}

// Counts the abort polls.
struct Polls {
    // Counts every abort poll across the whole batch call.
    int n = 0;
    int abort_at = 0;  // 0: never
    static bool cb(void* u) {
        auto* p = static_cast<Polls*>(u);
        // n is incremented before the compare, so abort_at 5 makes the fifth poll return true;
        // with abort_at 0 the count starts at 1 and never meets it.
        return ++p->n == p->abort_at;
    }
};

TEST(WhisperBatch, EveryRecordingEndingFirstTakesNoSteps) {
    ScriptedWhisper s;
    s.aim(3, kEot);                                // prompt [sot, en, transcribe, notimestamps]
    // The list is rewritten with 220 alone, so end-of-text is no longer suppressed at the first
    // choice.
    s.base.edit_keys = [](test::GgufBuilder& b) {  // end-of-text allowed first
        b.remove("stt.whisper.begin_suppress_tokens");
        b.i32_array("stt.whisper.begin_suppress_tokens", {220});
    };
    Loaded l(s.spec(), DEVICE_KIND_CUDA);
    Params p(TALVO_TIMESTAMPS_NONE);
    Polls polls;
    l.s().abort_user_data = &polls;
    l.s().abort_callback = &Polls::cb;
    // Prompt position 3 is the last prompt token, so each recording chooses end-of-text at once.
    ASSERT_EQ(l.batch(three_recordings(), &p.p), 0);
    // One poll per encode, one per prompt position, and the first step's,
    // which finds every recording done.
    EXPECT_EQ(polls.n, 3 + 4 + 1);
    // A recording that ends at once still yields one segment, empty, from 0 to 0 ms.
    for (const Record& r : records(l)) EXPECT_EQ(r, (Record{0, "", "", "", {{"", 0, 0}}, 0}));
    l.s().abort_callback = nullptr;
}

TEST(WhisperBatch, UnfinishedTailAndLongRecordingGoToTheSingleRun) {
    // [T0 a T1 T1]: the window is consumed only to 1.00 s.
    ScriptedWhisper tail;
    // The repeated T(1.0) stops the batched pass at 1.00 s; the single run that takes over
    // continues from there and adds the second segment, 1000 to 2000 ms.
    tail.aim(2, T(0)).aim(3, 'a').aim(4, T(1.0)).aim(5, T(1.0)).aim(6, kEot);
    Loaded cuda(tail.spec(), DEVICE_KIND_CUDA);
    Loaded cpu(tail.spec());
    const std::vector<std::vector<float>> audio = {noise(kWindowSamples, 1),
                                                   noise(kWindowSamples + 16000, 2)};
    Params p;
    LogCapture log;
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    ASSERT_EQ(cuda.batch(audio, &p.p), 0);
    // The long one never enters; the short one is handed over after its pass.
    EXPECT_NE(perf_line(log).find("batched=1 serial=2"), std::string::npos) << log.dump();
    const std::vector<Record> got = records(cuda);
    EXPECT_EQ(got, single_runs(cpu, audio, &p.p));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].segments, (Segs{{"a", 0, 1000}, {"a", 1000, 2000}}));
}

TEST(WhisperBatch, SilentRecordingGetsAnEmptyRecord) {
    ScriptedWhisper s;
    // No-speech at position 0 with strength 25 beats the weaker 5.0 aims for 'a' and end-of-text,
    // so every recording is judged silent.
    s.aim(0, kNoSpeech, 25.0f).aim(3, 'a', 5.0f).aim(4, kEot, 5.0f);
    Loaded cuda(s.spec(), DEVICE_KIND_CUDA);
    Loaded cpu(s.spec());
    Params p(TALVO_TIMESTAMPS_NONE);
    const auto audio = three_recordings();
    ASSERT_EQ(cuda.batch(audio, &p.p), 0);
    const std::vector<Record> got = records(cuda);
    EXPECT_EQ(got, single_runs(cpu, audio, &p.p));
    // Silent recordings get the same empty record as one that ends at once: no text and one empty
    // segment.
    for (const Record& r : got) EXPECT_EQ(r, (Record{0, "", "", "", {{"", 0, 0}}, 0}));
}

TEST(WhisperBatch, RecordingsThatNeverPassKeepTheLastPass) {
    // No average log-probability reaches 0.5: every pass fails. The aims are
    // sure enough that sampling keeps them, so the last pass still reads "a".
    Loaded l(timestamped_script().spec(), DEVICE_KIND_CUDA);
    Params p;
    // Log-probabilities are at most 0, so a threshold of 0.5 makes every pass fail.
    p.ext.logprob_threshold = 0.5f;
    Polls polls;
    l.s().abort_user_data = &polls;
    l.s().abort_callback = &Polls::cb;
    ASSERT_EQ(l.batch(three_recordings(), &p.p), 0);
    // Six passes of 3 prompt positions and 4 step polls each, after 3 encodes.
    EXPECT_EQ(polls.n, 3 + 6 * (3 + 4));
    for (const Record& r : records(l)) EXPECT_EQ(r.raw, "<|0.00|>a<|1.00|>");
    l.s().abort_callback = nullptr;
}

// The routing of whole batches and of single recordings, read from the perf
// line: "batched=N serial=M" when the batched path ran, none otherwise.
TEST(WhisperBatch, RoutingTable) {
    Loaded cuda(timestamped_script().spec(), DEVICE_KIND_CUDA);
    const auto audio = three_recordings();
    // bad_id and starts_with_sop are captured by reference in the rows, so they are declared
    // before the table and outlive it.
    const int32_t bad_id = -3;
    const int32_t starts_with_sop[] = {kSop, 5};
    struct Row {
        const char* what;
        std::function<void(Params&)> edit;
        size_t n;
        const char* line;  // "" when the batched path must not run
        talvo_status status;
    } rows[] = {
        {"defaults", [](Params&) {}, 3, "batched=3 serial=0", TALVO_STATUS_OK},
        {"one recording", [](Params&) {}, 1, "", TALVO_STATUS_OK},
        {"word timestamps", [](Params& p) { p.p.timestamps = TALVO_TIMESTAMPS_WORD; }, 3, "",
         TALVO_STATUS_UNSUPPORTED_TIMESTAMPS},
        {"all segments without conditioning",
         [](Params& p) {
             p.ext.prompt_condition = TALVO_WHISPER_PROMPT_ALL_SEGMENTS;
             p.ext.condition_on_prev_tokens = 0;
         },
         3, "", TALVO_STATUS_INVALID_ARGUMENT},
        {"unknown language", [](Params& p) { p.p.language = "xx"; }, 3, "",
         TALVO_STATUS_INVALID_ARGUMENT},
        {"prompt ids starting with sop",
         [&](Params& p) {
             p.ext.prompt_tokens = starts_with_sop;
             p.ext.n_prompt_tokens = 2;
         },
         3, "", TALVO_STATUS_INVALID_ARGUMENT},
        {"initial prompt naming a special token",
         [](Params& p) { p.ext.initial_prompt = "hi <|endoftext|>"; }, 3, "",
         TALVO_STATUS_INVALID_ARGUMENT},
        {"prompt id outside the vocabulary",
         [&](Params& p) {
             p.ext.prompt_tokens = &bad_id;
             p.ext.n_prompt_tokens = 1;
         },
         3, "", TALVO_STATUS_INVALID_ARGUMENT},
        {"temperature -inf", [](Params& p) { p.ext.temperature = -INFINITY; }, 3, "",
         TALVO_STATUS_INVALID_ARGUMENT},
    };
    for (const Row& r : rows) {
        Params p;
        r.edit(p);
        // in holds the first r.n recordings of audio.
        const std::vector<std::vector<float>> in(audio.begin(),
                                                 audio.begin() + static_cast<long>(r.n));
        LogCapture log;
        test::EnvGuard env("TALVO_PERF_DEBUG", "1");
        ASSERT_EQ(cuda.batch(in, &p.p), 0) << r.what;
        const std::string line = perf_line(log);
        // An empty expected line means the batched path must not run at all.
        if (r.line[0] == '\0') {
            EXPECT_EQ(line, "") << r.what;
        } else {
            EXPECT_NE(line.find(r.line), std::string::npos) << r.what << ": " << line;
        }
        // Routed batches still store one record per recording, whatever the status.
        ASSERT_EQ(cuda.s().batch_results.size(), r.n) << r.what;
        for (const BatchResult& b : cuda.s().batch_results) EXPECT_EQ(b.status, r.status) << r.what;
    }
    // Flash attention off: the batched step graph needs it.
    cuda.s().flash_dec = false;
    Params p;
    LogCapture log;
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    ASSERT_EQ(cuda.batch(audio, &p.p), 0);
    EXPECT_EQ(perf_line(log), "");
    EXPECT_EQ(records(cuda).at(0).text, "a");
}

TEST(WhisperBatch, PromptsThatFillTheDecoderGoToTheSingleRun) {
    // Tt 32; the prompt is [sop, ids..., sot, en, transcribe, notimestamps].
    Loaded cuda(timestamped_script().spec(), DEVICE_KIND_CUDA);
    const auto audio = three_recordings();
    for (int P : {31, 32, 232}) {
        // P - 5 ids plus sop and the four task tokens make a prompt of P tokens; for example P 31
        // gives 26 ids.
        const std::vector<int32_t> ids(static_cast<size_t>(P - 5), 'x');
        Params p(TALVO_TIMESTAMPS_NONE);
        p.ext.prompt_tokens = ids.data();
        p.ext.n_prompt_tokens = ids.size();
        // 300 is above the largest id count here, 227 for P 232.
        p.ext.max_prev_tokens = 300;
        LogCapture log;
        test::EnvGuard env("TALVO_PERF_DEBUG", "1");
        ASSERT_EQ(cuda.batch(audio, &p.p), 0) << P;
        const std::string line = perf_line(log);
        // Only P 31 leaves room in the 32-entry decoder; the window is then the whole capacity,
        // 32.
        if (P < 32) {
            EXPECT_NE(line.find("kv_window=32 (cap 32) prompt=31"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, "") << P;
        }
        for (const BatchResult& b : cuda.s().batch_results) {
            // Prompts of 32 or more tokens are refused by the single run too, with
            // INVALID_ARGUMENT for each recording.
            EXPECT_EQ(b.status, P < 32 ? TALVO_STATUS_OK : TALVO_STATUS_INVALID_ARGUMENT) << P;
        }
    }
}

TEST(WhisperBatch, WindowsOfAnotherFrameCountGoToTheSingleRun) {
    // S samples give 200 frames, not the 180 the model declares.
    ScriptedWhisper s = timestamped_script();
    s.base.edit_keys = [](test::GgufBuilder& b) {
        b.remove("stt.frontend.nb_max_frames");
        // The key is replaced with 180 frames, so the model loads but each window computes 200
        // frames.
        b.u32("stt.frontend.nb_max_frames", 180);
    };
    Loaded cuda(s.spec(), DEVICE_KIND_CUDA);
    ASSERT_EQ(cuda.status, TALVO_STATUS_OK);
    Params p;
    LogCapture log;
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    ASSERT_EQ(cuda.batch(three_recordings(), &p.p), 0);
    EXPECT_EQ(perf_line(log), "");
    for (const BatchResult& b : cuda.s().batch_results) {
        // The frame mismatch surfaces per recording at run time as GGUF_LOAD_ERROR, not at load.
        EXPECT_EQ(b.status, TALVO_STATUS_GGUF_LOAD_ERROR);
    }
}

TEST(WhisperBatch, CapacityStopsTheDecodeBeforeItsStepLimit) {
    // Never end-of-text; Tt 448 and a 305-token prompt: capacity 1024 capped
    // to 448, so 143 steps after the first choice.
    ScriptedWhisper s;
    // Every direction is aimed at its own letter, so no position ever chooses end-of-text.
    for (int q = 0; q < ScriptedWhisper::kDirections; ++q) s.aim(q, 'a' + q);
    s.base.n_text = 448;
    Loaded cuda(s.spec(), DEVICE_KIND_CUDA);
    Loaded cpu(s.spec());
    // 300 ids plus sop and the four task tokens give the 305-token prompt named in the perf line.
    const std::vector<int32_t> ids(300, 'x');
    Params p(TALVO_TIMESTAMPS_NONE);
    p.ext.prompt_tokens = ids.data();
    p.ext.n_prompt_tokens = ids.size();
    p.ext.max_prev_tokens = 300;
    p.ext.temperature_inc = 0.0f;
    const std::vector<std::vector<float>> audio = {noise(1000, 1), noise(2000, 2)};
    LogCapture log;
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    ASSERT_EQ(cuda.batch(audio, &p.p), 0);
    EXPECT_NE(perf_line(log).find("kv_window=448 (cap 448) prompt=305"), std::string::npos)
        << log.dump();
    const std::vector<Record> got = records(cuda);
    ASSERT_EQ(got.size(), 2u);
    // 144 characters: the first choice plus 143 steps, each one letter, before capacity 448 stops
    // the decode.
    EXPECT_EQ(got[0].text.size(), 144u);
    EXPECT_EQ(got[1].text, got[0].text);  // position-keyed: the audio does not matter
    // Only the first recording is checked against a single run, since the second's text equals it.
    EXPECT_EQ(got[0], single_runs(cpu, {audio[0]}, &p.p).at(0));
}

TEST(WhisperBatch, AbortOnTheBatchedPathStoresNothing) {
    Loaded l(timestamped_script().spec(), DEVICE_KIND_CUDA);
    Params p;
    // With one poll per encode (polls 1 to 3) and one per prompt position (4 to 6), poll 2 falls
    // in encoding, 5 in the prompt and 9 in the steps.
    for (int at : {2, 5, 9}) {  // during encoding, the prompt, the steps
        Polls polls;
        polls.abort_at = at;
        l.s().abort_user_data = &polls;
        l.s().abort_callback = &Polls::cb;
        EXPECT_EQ(l.batch(three_recordings(), &p.p), TALVO_STATUS_ABORTED) << at;
        // An abort on the batched path drops every record, unlike the serial abort, which keeps
        // those already stored.
        EXPECT_TRUE(l.s().batch_results.empty()) << at;
    }
    l.s().abort_callback = nullptr;
}

TEST(WhisperBatch, CacheIsReusedForTheSameShapeAndGivenBackToSingleRuns) {
    Loaded l(timestamped_script().spec(), DEVICE_KIND_CUDA);
    Params p;
    const auto audio = three_recordings();
    ASSERT_EQ(l.batch(audio, &p.p), 0);
    // The cache buffer of the first three-recording batch; a second batch of the same shape must
    // reuse it.
    const ggml_backend_buffer_t first = l.s().kv.buffer;
    EXPECT_EQ(l.s().kv.n_seq, 3);
    ASSERT_EQ(l.batch(audio, &p.p), 0);
    EXPECT_EQ(l.s().kv.buffer, first);
    // A batch of two reshapes the cache to two sequences.
    ASSERT_EQ(l.batch({audio[0], audio[1]}, &p.p), 0);
    EXPECT_EQ(l.s().kv.n_seq, 2);
    // A single run after the batches leaves the cache with one sequence.
    ASSERT_EQ(talvo_run(l.session, audio[2].data(), static_cast<int>(audio[2].size()), &p.p), 0);
    EXPECT_EQ(l.s().kv.n_seq, 1);
    Loaded fresh(timestamped_script().spec(), DEVICE_KIND_CUDA);
    // The session's snapshot after all the batches matches a fresh rig's single run, so reusing
    // the cache leaves the result unchanged.
    EXPECT_EQ(record_of(snapshot_result(l.session, TALVO_STATUS_OK)),
              single_runs(fresh, {audio[2]}, &p.p).at(0));
}

// ---- random weights: greedy batch equals single runs --------------------

TinyWhisper random_model() {
    TinyWhisper m;
    // A 16-wide model with weights scaled by 0.4 from seed 5, so all three rigs built from this
    // spec get the same weights.
    m.d_model = 16;
    m.scale = 0.4f;
    m.seed = 5;
    // No timestamp ever wins: every window is consumed whole.
    m.fill = [](const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& v) {
        // Only the decoder token embedding is edited; every other tensor keeps its random fill.
        if (name != "dec.token_embd.weight") return;
        const int64_t D = shape[0];
        for (int64_t id = kT0; id < shape[1]; ++id) {
            // Rows are D floats per token id, so rows kT0 and up are zeroed for every id through
            // the end of the vocabulary.
            std::fill_n(v.begin() + id * D, D, 0.0f);
        }
    };
    return m;
}

TEST(WhisperBatch, RandomWeightsGreedyBatchEqualsSingleRuns) {
    const TinyWhisper spec = random_model();
    // Three rigs share the spec: batched on the seam, single runs on the seam, and single runs on
    // a CPU-class device.
    Loaded cuda(spec, DEVICE_KIND_CUDA);
    Loaded seam_single(spec, DEVICE_KIND_CUDA);
    Loaded cpu(spec);
    ASSERT_EQ(cuda.status, TALVO_STATUS_OK);
    Params p(TALVO_TIMESTAMPS_NONE);
    // Greedy decoding at one temperature, so equal tokens can be expected across all three paths.
    p.ext.temperature_inc = 0.0f;
    const auto audio = three_recordings();
    ASSERT_EQ(cuda.batch(audio, &p.p), 0);
    const std::vector<Record> got = records(cuda);
    EXPECT_EQ(got, single_runs(seam_single, audio, &p.p));
    EXPECT_EQ(got, single_runs(cpu, audio, &p.p));

    // The reference's margins at the first choices of each recording, so
    // equal tokens mean something.
    const auto ref = test::whisper_ref::from_tiny(spec);
    const WhisperModel& m = cpu.m();
    const Hparams& hp = m.hparams;
    for (size_t r = 0; r < audio.size(); ++r) {
        // Each recording is zero-padded to one window, as a batch window would hold it.
        std::vector<float> padded(kWindowSamples, 0.0f);
        std::copy(audio[r].begin(), audio[r].end(), padded.begin());
        std::vector<float> features;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(m.frontend->compute(padded.data(), padded.size(), features, n_mels, n_frames, 1),
                  0);
        std::vector<float> mel(features.size());
        // The frontend's features are mel-major (k * n_frames + f); the reference takes
        // frame-major (f * n_mels + k), so they are transposed.
        for (int32_t k = 0; k < n_mels; ++k) {
            for (int32_t f = 0; f < n_frames; ++f) {
                mel[static_cast<size_t>(f) * n_mels + k] =
                    features[static_cast<size_t>(k) * n_frames + f];
            }
        }
        const test::ref::Array enc =
            test::whisper_ref::encoder(ref, test::ref::Array({n_mels, n_frames, 1, 1}, mel));
        // The same four-token prompt the engine uses with timestamps off; the reference then
        // extends it by up to three greedy choices.
        std::vector<int32_t> tokens = {hp.decoder_start_token_id, 50259, hp.transcribe_token_id,
                                       kNoTimestamps};
        for (int i = 0; i < 3; ++i) {
            const test::ref::Array logits = test::whisper_ref::decoder(ref, tokens, enc);
            std::vector<double> row(static_cast<size_t>(hp.dec_vocab_size));
            for (int64_t v = 0; v < hp.dec_vocab_size; ++v) {
                // Only the logits of the last decoded position are read.
                row[static_cast<size_t>(v)] = logits.at(v, logits.ne[1] - 1);
            }
            // The same suppressions the decoder applies, with begin suppression only at the first
            // choice.
            for (int32_t id : hp.suppress_tokens) row[static_cast<size_t>(id)] = -INFINITY;
            if (i == 0) {
                for (int32_t id : hp.begin_suppress_tokens)
                    row[static_cast<size_t>(id)] = -INFINITY;
            }
            for (int64_t v = kNoTimestamps; v < hp.dec_vocab_size; ++v) {
                row[static_cast<size_t>(v)] = -INFINITY;  // no timestamps wanted
            }
            std::vector<double> sorted = row;
            // partial_sort puts the top two scores first; a margin above 1e-3 means the greedy
            // choice is no near tie that small numeric differences between paths could flip.
            std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
            ASSERT_GT(sorted[0] - sorted[1], 1e-3) << "recording " << r << " position " << i;
            const int32_t best =
                static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
            // After end-of-text there are no further choices to check.
            if (best == kEot) break;
            tokens.push_back(best);
        }
    }
}

TEST(WhisperBatch, SeedsDifferByPositionAndRepeatAcrossRuns) {
    Loaded cuda(random_model(), DEVICE_KIND_CUDA);
    Params p(TALVO_TIMESTAMPS_NONE);
    p.ext.seed = 0;
    // Failed passes move on to sampling, so the final tokens depend on the seed.
    p.ext.logprob_threshold = 0.0f;  // every pass fails: the last one is sampled
    const std::vector<float> same = noise(kWindowSamples, 7);
    ASSERT_EQ(cuda.batch({same, same}, &p.p), 0);
    const std::vector<Record> first = records(cuda);
    ASSERT_EQ(first.size(), 2u);
    // Identical audio in positions 0 and 1 decodes differently, so each position gets its own
    // seed.
    EXPECT_NE(first[0].raw, first[1].raw);
    ASSERT_EQ(cuda.batch({same, same}, &p.p), 0);
    // A second batch with the same seed reproduces both records exactly.
    EXPECT_EQ(records(cuda), first);
}

// ---- the decoding pieces on their own -----------------------------------

TEST(WhisperBatch, WindowGrowsByDoublingUpToTheCapacity) {
    ScriptedWhisper s = timestamped_script();
    s.base.n_text = 448;
    Loaded l(s.spec(), DEVICE_KIND_CUDA);
    WhisperSession& ws = l.s();
    const WhisperModel& m = l.m();
    // A scheduler must exist before rebuild_batched_step can build the step graph.
    ASSERT_EQ(ensure_scheduler(ws.sched, m.backend.backends, 16384, "test"), 0);
    BatchDecodeState st;
    st.session = &ws;
    st.model = &m;
    st.n = 2;
    // Two sequences, 100 cross-attention entries and a capacity of 448, starting from a 64-entry
    // window.
    st.T_max = 100;
    st.cap = 448;
    st.window = 64;
    // Masks hold one row per sequence: window * n for self-attention and T_max * n for
    // cross-attention.
    st.self_mask.assign(64 * 2, 0);
    st.cross_mask.assign(100 * 2, 0);
    ASSERT_TRUE(kv_cache_init_batched(ws.kv, m.backend.primary, st.cap, st.T_max,
                                      m.hparams.dec_d_model, m.hparams.dec_n_layers, st.n,
                                      GGML_TYPE_F16));
    // The step graph starts at 64 entries; grow_window must rebuild it at each new size.
    ASSERT_EQ(rebuild_batched_step(st, 64), 0);
    struct Step {
        int32_t p, window;
    } steps[] = {{10, 64}, {63, 64}, {64, 128}, {100, 128}, {128, 256}, {300, 448}, {447, 448}};
    for (const Step& k : steps) {
        ASSERT_EQ(grow_window(st, k.p), 0) << k.p;
        EXPECT_EQ(st.window, k.window) << k.p;
        EXPECT_EQ(st.self_mask.size(), static_cast<size_t>(k.window) * 2) << k.p;
        EXPECT_EQ(st.graph.n_kv, k.window) << k.p;
    }
    // A grown mask opens the first p entries of every row.
    BatchDecodeState g = st;
    g.window = 64;
    ASSERT_EQ(grow_window(g, 70), 0);
    for (int row = 0; row < 2; ++row) {
        // Row stride is the new window, 128; entries 0 to 69 are open (0) and entry 70 onward is
        // closed.
        EXPECT_EQ(g.self_mask[row * 128 + 69], 0) << row;
        EXPECT_NE(g.self_mask[row * 128 + 70], 0) << row;
    }
    // After the growths the session's compute context is 32 MiB, 33554432 bytes.
    EXPECT_EQ(ws.compute_ctx_bytes, 32u << 20);
    end_run(l.session);
}

TEST(WhisperBatch, FinishItemStoresOrHandsOver) {
    Loaded l(timestamped_script().spec(), DEVICE_KIND_CUDA);
    BatchDecodeState st;
    st.session = &l.s();
    st.model = &l.m();
    st.n = 2;
    st.ts_begin = kT0;
    st.n_vocab = l.m().hparams.dec_vocab_size;
    st.W = 200;
    // Batch-wide timings are divided among n_batched 3: 900 / 3 = 300, 600 / 3 = 200, 300 / 3 =
    // 100.
    st.mel_us = 900;
    st.encode_us = 600;
    st.decode_us = 300;
    st.n_batched = 3;
    st.items.resize(2);
    st.items[0].language = "de";
    // With timestamps off, raw keeps the spaces (" ab ") and text is trimmed to "ab"; the one
    // segment spans 0 to 0 ms.
    finish_item(st, 0, {' ', 'a', 'b', ' '}, {' ', 'a', 'b', ' '});
    const BatchItem& done = st.items[0];
    // A finished recording is stored and finalized in place, not handed to a single run.
    EXPECT_TRUE(done.stored && done.finalized && !done.serial);
    EXPECT_EQ(record_of(done.result), (Record{0, "ab", " ab ", "de", {{"ab", 0, 0}}, 0}));
    EXPECT_EQ(done.result.mel_us, 300);
    EXPECT_EQ(done.result.encode_us, 200);
    EXPECT_EQ(done.result.decode_us, 100);

    // Ends at 1.00 s of a 2 s window: handed over, nothing stored.
    st.want_ts = true;
    // With timestamps on, the last timestamp is 1.00 s in a 200-frame window of 2 s, so the window
    // is not consumed and the recording is handed over.
    finish_item(st, 1, {T(0), 'a', T(1.0), T(1.0)}, {'a'});
    const BatchItem& tail = st.items[1];
    EXPECT_TRUE(tail.serial && tail.finalized && !tail.stored);
    // A handed-over recording stores nothing; the single run it is handed to produces its result.
    EXPECT_EQ(tail.result.has_result, 0);
}

}  // namespace
}  // namespace talvo::whisper
