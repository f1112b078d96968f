// quelo-song-id's logic over a scripted platform with a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "linux_platform.h"
#include "song_id.h"

namespace quelo::song_id {
namespace {

using namespace std::chrono_literals;

// Thrown by the fake exit_process so that run unwinds back to run_tool instead of ending the test
// binary; status carries the exit code the tool chose.
struct Exited {
    int status;
};

class FakePlatform;

// Holds no samples, because the fake file's read_into never writes to it; only the capacity the
// tool asked for is kept.
class FakeBuffer : public PcmBuffer {
public:
    explicit FakeBuffer(std::uint32_t capacity) : capacity_(capacity) {}
    std::uint32_t frame_capacity() const override { return capacity_; }

private:
    std::uint32_t capacity_;
};

struct FakeSignature : Signature {};

// How the outcome reaches the tool when the delegate path is taken.
struct DelegateNoMatch {
    // Left empty for a plain no-match; when set, it is passed to did_not_find_match, which is how
    // ServiceErrors reaches the error forms through the delegate path.
    std::optional<ErrorInfo> error;
};
using Delivery = std::variant<Match, DelegateNoMatch>;

// Script fields are set by a test before run_tool and record fields are read afterwards. Every
// fake object made here holds a reference back to this platform, so the platform must outlive the
// run.
class FakePlatform : public Platform {
public:
    // Script.
    std::optional<ErrorInfo> open_error;
    // With these defaults every step succeeds and the answer is NoMatch, which prints status none.
    AudioFormat format{44100, 2};
    std::int64_t length = 1000;
    bool buffer_fails = false;
    std::optional<ErrorInfo> read_error;
    std::optional<ErrorInfo> append_error;
    bool async = true;
    // Returned by the fake session's result_from on the async path.
    Outcome async_outcome = NoMatch{};
    // Handed to the stored delegate on the delegate path, either as a match or as a no-match with
    // an optional error.
    Delivery delegate_outcome = DelegateNoMatch{};
    // Loop slice during which the outcome arrives: 0 before the wait, none for never.
    std::optional<int> deliver_in_slice = 0;
    // When true, the pending work runs on a new thread that is joined before deliver returns, so
    // the tool receives its answer from another thread while the fake itself stays sequential.
    bool deliver_on_other_thread = false;
    Clock::duration slice_advance{};  // zero: each slice runs to its end
    bool json_fails = false;

    // Record.
    std::vector<std::string> events;
    std::vector<std::string> writes;
    // One entry per call to run_main_loop_until, holding how far ahead of the fake clock the tool
    // asked the loop to run.
    std::vector<Clock::duration> slice_lengths;
    // The fake clock moves only in run_main_loop_until, so durations can be checked against this
    // starting point.
    const Clock::time_point start = Clock::time_point{} + 1000s;
    Clock::time_point clock = start;

    OpenResult open_audio(const std::string& path) override;
    std::unique_ptr<PcmBuffer> make_pcm_buffer(const AudioFormat& f,
                                               std::uint32_t capacity) override {
        // Logged with the capacity and channel count, so tests can check that both come from the
        // file's length and format; 4321 frames and 3 channels give "buffer 4321 3".
        events.push_back("buffer " + std::to_string(capacity) + " " + std::to_string(f.channels));
        if (buffer_fails) return nullptr;
        return std::make_unique<FakeBuffer>(capacity);
    }
    std::unique_ptr<SignatureGenerator> make_signature_generator() override;
    std::shared_ptr<MatchSession> make_session() override;
    bool has_async_match() override { return async; }
    // The work is held rather than run until deliver. Logging "task" lets the order test place the
    // start of matching before the "now" call.
    void start_task(std::function<void()> work) override {
        events.push_back("task");
        pending_ = std::move(work);
        if (deliver_in_slice == 0) deliver();
    }
    // Logged so the event list shows when the tool reads the time; the value itself changes only
    // in run_main_loop_until.
    Clock::time_point now() override {
        events.push_back("now");
        return clock;
    }
    void run_main_loop_until(Clock::time_point until) override {
        // Recorded before delivery, so the size equals the number of this slice, which is the
        // value deliver_in_slice is compared with.
        slice_lengths.push_back(until - clock);
        if (deliver_in_slice == static_cast<int>(slice_lengths.size())) deliver();
        // When slice_advance is zero, the clock lands exactly on until, as if the loop ran the
        // whole slice. Otherwise it moves by slice_advance, which may stop short of until or pass
        // it.
        clock = slice_advance == Clock::duration{} ? until : clock + slice_advance;
    }
    std::optional<std::string> write_json_sorted(const Answer& answer) override {
        if (json_fails) return std::nullopt;
        // The real Linux writer is used, so the expected strings check its exact output, including
        // key order, escaping and number forms.
        return linux_platform::write_json_sorted(answer);
    }
    std::string cut_characters(const std::string& text, std::size_t limit) override {
        return linux_platform::cut_characters(text, limit);
    }
    void write_stdout(std::string_view bytes) override { writes.emplace_back(bytes); }
    // Throwing keeps the [[noreturn]] promise and hands control back to run_tool's catch.
    [[noreturn]] void exit_process(int status) override { throw Exited{status}; }

    // Called by the fake session when a delegate match starts.
    void arm(std::function<void()> work) {
        pending_ = std::move(work);
        if (deliver_in_slice == 0) deliver();
    }

private:
    void deliver() {
        if (!pending_) return;
        // pending_ is cleared before the work runs, so a later deliver, for example in a later
        // slice, finds nothing and returns.
        auto work = std::exchange(pending_, nullptr);
        if (deliver_on_other_thread) {
            // The join makes the delegate or task call finish before run_main_loop_until returns
            // to the tool.
            std::thread(work).join();
        } else {
            work();
        }
    }
    std::function<void()> pending_;
};

// Reads the format and length from the platform at call time, so a script set before run_tool
// applies. read_into fills nothing and only returns the scripted error.
class FakeFile : public AudioFile {
public:
    explicit FakeFile(FakePlatform& p) : p_(p) {}
    AudioFormat processing_format() const override { return p_.format; }
    std::int64_t length() const override { return p_.length; }
    std::optional<ErrorInfo> read_into(PcmBuffer&) override {
        p_.events.push_back("read");
        return p_.read_error;
    }

private:
    FakePlatform& p_;
};

// append returns the scripted error. signature returns a new empty FakeSignature, because the fake
// session never looks at its contents.
class FakeGenerator : public SignatureGenerator {
public:
    explicit FakeGenerator(FakePlatform& p) : p_(p) {}
    std::optional<ErrorInfo> append(const PcmBuffer&) override {
        p_.events.push_back("append");
        return p_.append_error;
    }
    std::shared_ptr<const Signature> signature() override {
        p_.events.push_back("signature");
        return std::make_shared<FakeSignature>();
    }

private:
    FakePlatform& p_;
};

// Serves both match paths. result_from answers the async task with async_outcome, while
// match_signature arms a delivery that calls the stored delegate with delegate_outcome.
class FakeSession : public MatchSession {
public:
    explicit FakeSession(FakePlatform& p) : p_(p) {}
    Outcome result_from(const Signature&) override {
        p_.events.push_back("result_from");
        return p_.async_outcome;
    }
    void set_delegate(std::shared_ptr<SessionDelegate> delegate) override {
        p_.events.push_back("set_delegate");
        delegate_ = std::move(delegate);
    }
    void match_signature(std::shared_ptr<const Signature>) override {
        p_.events.push_back("match_signature");
        // The lambda captures this and reads delegate_ only when it runs, so set_delegate must
        // come before match_signature and the session must still be alive at delivery; the order
        // test shows set_delegate comes first.
        p_.arm([this] {
            if (const auto* match = std::get_if<Match>(&p_.delegate_outcome)) {
                delegate_->did_find_match(*match);
            } else {
                delegate_->did_not_find_match(std::get<DelegateNoMatch>(p_.delegate_outcome).error);
            }
        });
    }

private:
    FakePlatform& p_;
    std::shared_ptr<SessionDelegate> delegate_;
};

// Logs the path before any failure, so tests can see that an argument was taken as a path even
// when opening it fails.
OpenResult FakePlatform::open_audio(const std::string& path) {
    events.push_back("open " + path);
    if (open_error) return *open_error;
    return std::make_unique<FakeFile>(*this);
}

std::unique_ptr<SignatureGenerator> FakePlatform::make_signature_generator() {
    events.push_back("generator");
    return std::make_unique<FakeGenerator>(*this);
}

std::shared_ptr<MatchSession> FakePlatform::make_session() {
    events.push_back("session");
    return std::make_shared<FakeSession>(*this);
}

// Runs the tool to its exit and returns what it wrote.
std::string run_tool(FakePlatform& platform,
                     std::vector<std::string> args = {"quelo-song-id", "song.wav"}) {
    // run is expected to end only by throwing Exited; if it returns instead, control falls through
    // to the failure below.
    try {
        run(platform, args);
    } catch (const Exited& exited) {
        // Every answer, the error forms included, exits with status 0.
        EXPECT_EQ(exited.status, 0);
        // The object, then the newline in a write of its own.
        EXPECT_EQ(platform.writes.size(), 2u);
        // Returning early keeps the indexing below in range when the number of writes is wrong.
        if (platform.writes.size() != 2) return "";
        EXPECT_EQ(platform.writes[1], "\n");
        return platform.writes[0] + platform.writes[1];
    }
    ADD_FAILURE() << "run returned";
    return "";
}

// Sets only the localized text and the code; the debug entry keeps its default.
ErrorInfo error_with(std::string localized, std::int64_t code = 0) {
    ErrorInfo error;
    error.localized_description = std::move(localized);
    error.code = code;
    return error;
}

// Adds a string debug entry, which service errors prefer over the localized text and step errors
// ignore.
ErrorInfo debug_error(std::string debug, std::string localized, std::int64_t code) {
    ErrorInfo error = error_with(std::move(localized), code);
    error.debug_entry = std::move(debug);
    return error;
}

TEST(SongIdArguments, NoArgumentGivesUsage) {
    FakePlatform p;
    EXPECT_EQ(run_tool(p, {"quelo-song-id"}),
              "{\"detail\":\"usage: quelo-song-id <file.wav>\",\"status\":\"error\"}\n");
    // The usage answer needs no platform call, not even open.
    EXPECT_TRUE(p.events.empty());
}

TEST(SongIdArguments, VersionOnlyAsFirstArgument) {
    FakePlatform p;
    EXPECT_EQ(run_tool(p, {"quelo-song-id", "--version", "song.wav"}), "{\"version\":1}\n");
    // --version in first place wins even when a path follows, and nothing is opened.
    EXPECT_TRUE(p.events.empty());

    // Near spellings are not flags: each is opened as a path, and the default NoMatch script turns
    // it into status none.
    for (const std::string path : {"--versions", "--Version", "-version"}) {
        FakePlatform q;
        EXPECT_EQ(run_tool(q, {"quelo-song-id", path}), "{\"status\":\"none\"}\n");
        EXPECT_EQ(q.events.front(), "open " + path);
    }
    FakePlatform later;
    // A --version after the path is ignored, and the path in first place is opened.
    EXPECT_EQ(run_tool(later, {"quelo-song-id", "a.wav", "--version"}), "{\"status\":\"none\"}\n");
    EXPECT_EQ(later.events.front(), "open a.wav");
}

TEST(SongIdSteps, RunInOrderWithDeadlineAfterMatchStarts) {
    // On both paths the signature is fully built before a session exists, and the single "now"
    // comes only after matching has started, so time spent on setup is not part of the wait.
    for (const bool async : {true, false}) {
        FakePlatform p;
        p.async = async;
        p.length = 4321;
        p.format = {48000, 3};
        run_tool(p);
        const std::vector<std::string> started =
            async ? std::vector<std::string>{"task", "result_from"}
                  : std::vector<std::string>{"set_delegate", "match_signature"};
        std::vector<std::string> expected = {"open song.wav", "buffer 4321 3", "read",
                                             "generator",     "append",        "signature",
                                             "session"};
        expected.insert(expected.end(), started.begin(), started.end());
        expected.push_back("now");
        EXPECT_EQ(p.events, expected) << "async " << async;
        // The default deliver_in_slice of 0 delivers inside start_task or arm, so the answer is in
        // before the wait and no slice runs.
        EXPECT_TRUE(p.slice_lengths.empty());
    }
}

TEST(SongIdFailures, StepErrorsGiveTheFailureForm) {
    // 299 one-byte characters plus a two-byte UTF-8 sequence make 300 characters in 301 bytes. The
    // cut keeps all 301 bytes and drops "tail", so the limit counts characters and does not split
    // the sequence.
    const std::string long_text = std::string(299, 'x') + "\xC3\xA9" + "tail";
    const std::string cut = std::string(299, 'x') + "\xC3\xA9";
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> script;
        std::string expected;
    };
    // Step errors give only detail and status: neither the code 201 of the append case nor the
    // debug entry of the last case reaches the output.
    const std::vector<Case> cases = {
        {"open", [](FakePlatform& p) { p.open_error = error_with("No such file or directory"); },
         "{\"detail\":\"No such file or directory\",\"status\":\"error\"}\n"},
        {"read", [](FakePlatform& p) { p.read_error = error_with("read \"failed\""); },
         "{\"detail\":\"read \\\"failed\\\"\",\"status\":\"error\"}\n"},
        {"append", [](FakePlatform& p) { p.append_error = error_with("too short", 201); },
         "{\"detail\":\"too short\",\"status\":\"error\"}\n"},
        {"long text", [&](FakePlatform& p) { p.open_error = error_with(long_text); },
         "{\"detail\":\"" + cut + "\",\"status\":\"error\"}\n"},
        {"debug text is not used",
         [](FakePlatform& p) { p.read_error = debug_error("debug", "localized", 3); },
         "{\"detail\":\"localized\",\"status\":\"error\"}\n"},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        c.script(p);
        EXPECT_EQ(run_tool(p), c.expected) << c.name;
        // A failing step ends the run before any match session is made.
        EXPECT_EQ(std::count(p.events.begin(), p.events.end(), "session"), 0) << c.name;
    }
}

TEST(SongIdFailures, BuffersThatCannotBeHeld) {
    const std::string expected =
        "{\"detail\":\"can't hold /music/a b.wav\",\"status\":\"error\"}\n";
    const std::vector<std::string> args = {"quelo-song-id", "/music/a b.wav"};
    // -1, 2^32 and the largest int64 cannot be a 32-bit buffer capacity, so the tool answers
    // before asking for a buffer; the detail names the path as given, space included.
    for (const std::int64_t length :
         {std::int64_t{-1}, std::int64_t{4294967296}, std::numeric_limits<std::int64_t>::max()}) {
        FakePlatform p;
        p.length = length;
        EXPECT_EQ(run_tool(p, args), expected) << length;
        EXPECT_EQ(p.events.back(), "open /music/a b.wav") << "no buffer asked for " << length;
    }
    // 2^32 - 1 is the largest length accepted: the buffer is asked for, and only its failure gives
    // the same answer.
    FakePlatform largest;
    largest.length = 4294967295;
    largest.buffer_fails = true;
    EXPECT_EQ(run_tool(largest, args), expected);
    EXPECT_EQ(largest.events.back(), "buffer 4294967295 2");

    // A zero length is not rejected; the run goes on and gives the default status none.
    FakePlatform empty;
    empty.length = 0;
    EXPECT_EQ(run_tool(empty, args), "{\"status\":\"none\"}\n");
}

// With no delivery, the tool runs 50 ms slices until the deadline: 400 slices of 50 ms make the 20
// s from the fake clock's start, which is also when matching began.
TEST(SongIdWait, TimesOutTwentySecondsAfterTheMatchStarts) {
    for (const bool async : {true, false}) {
        FakePlatform p;
        p.async = async;
        p.deliver_in_slice.reset();
        EXPECT_EQ(run_tool(p),
                  "{\"detail\":\"ShazamKit didn't answer in 20 s\",\"status\":\"error\"}\n");
        ASSERT_EQ(p.slice_lengths.size(), 400u);
        for (const auto& length : p.slice_lengths) EXPECT_EQ(length, 50ms);
        EXPECT_EQ(p.clock - p.start, 20s);
    }
}

TEST(SongIdWait, ShortSlicesStillEndAtTheDeadline) {
    FakePlatform p;
    p.deliver_in_slice.reset();
    p.slice_advance = 30ms;  // the loop returns early every time
    EXPECT_EQ(run_tool(p),
              "{\"detail\":\"ShazamKit didn't answer in 20 s\",\"status\":\"error\"}\n");
    // Each slice advances only 30 ms, so the wait ends on the clock and not on a slice count. 666
    // slices reach 19.98 s, still short of 20 s, and the 667th ends at 20.01 s.
    EXPECT_EQ(p.slice_lengths.size(), 667u);
    EXPECT_EQ(p.clock - p.start, 20010ms);
}

TEST(SongIdWait, AnswerArrivingDuringTheWaitIsPrinted) {
    for (const bool async : {true, false}) {
        for (const bool other_thread : {false, true}) {
            FakePlatform p;
            p.async = async;
            // Delivery in the third slice ends the wait after exactly three slices, whether the
            // answer comes on the calling thread or on another one.
            p.deliver_in_slice = 3;
            p.deliver_on_other_thread = other_thread;
            EXPECT_EQ(run_tool(p), "{\"status\":\"none\"}\n");
            EXPECT_EQ(p.slice_lengths.size(), 3u);
        }
    }
}

// Every field is set. The title holds quotes to check escaping, and the artist ends in a two-byte
// UTF-8 sequence that is written out unescaped.
MediaItem full_item() {
    MediaItem item;
    item.title = "Song \"One\"";
    item.artist = "Artist\xC3\xA9";
    item.isrc = "USRC17607839";
    item.apple_music_id = "1440833098";
    item.shazam_id = "40333609";
    item.match_offset = 12.5;
    item.frequency_skew = -0.25f;
    return item;
}

TEST(SongIdOutcomes, MatchesAndNoMatches) {
    // The string fields of bare keep their defaults: the three ids come out as null, but artist
    // and title come out as empty strings, and an offset of 0 is written as 0.0.
    MediaItem bare;
    bare.match_offset = 0;
    bare.frequency_skew = 0.5f;
    MediaItem second = full_item();
    second.title = "Second";
    struct Case {
        const char* name;
        std::variant<Match, NoMatch> outcome;
        std::string expected;
    };
    // Only the first media item is printed, and a Match with no items gives the same answer as
    // NoMatch.
    const std::vector<Case> cases = {
        {"first item only", Match{{full_item(), second}},
         "{\"appleMusicID\":\"1440833098\",\"artist\":\"Artist\xC3\xA9\",\"isrc\":\"USRC17607839\","
         "\"offset\":12.5,\"shazamID\":\"40333609\",\"skew\":-0.25,\"status\":\"match\","
         "\"title\":\"Song \\\"One\\\"\"}\n"},
        {"missing values", Match{{bare}},
         "{\"appleMusicID\":null,\"artist\":\"\",\"isrc\":null,\"offset\":0.0,\"shazamID\":null,"
         "\"skew\":0.5,\"status\":\"match\",\"title\":\"\"}\n"},
        {"no media items", Match{}, "{\"status\":\"none\"}\n"},
        {"no match", NoMatch{}, "{\"status\":\"none\"}\n"},
    };
    for (const Case& c : cases) {
        for (const bool async : {true, false}) {
            FakePlatform p;
            p.async = async;
            // Both outcome fields are scripted, so each case expects the same text on the async
            // and the delegate path.
            if (const auto* match = std::get_if<Match>(&c.outcome)) {
                p.async_outcome = *match;
                p.delegate_outcome = *match;
            } else {
                p.async_outcome = NoMatch{};
                p.delegate_outcome = DelegateNoMatch{};
            }
            EXPECT_EQ(run_tool(p), c.expected) << c.name << ", async " << async;
        }
    }
}

TEST(SongIdOutcomes, SkewKeepsItsSinglePrecisionValue) {
    MediaItem item = full_item();
    item.frequency_skew = 0.1f;
    item.match_offset = 0.1;
    FakePlatform p;
    p.async_outcome = Match{{item}};
    const std::string out = run_tool(p);
    // 7 is the length of "skew" with its quotes and colon, so strtof starts at the number.
    const auto skew_at = out.find("\"skew\":") + 7;
    // The written skew must read back as exactly 0.1f, while the double offset must come out as
    // the short 0.1.
    EXPECT_EQ(std::strtof(out.c_str() + skew_at, nullptr), 0.1f);
    EXPECT_NE(out.find("\"offset\":0.1,"), std::string::npos) << out;
}

TEST(SongIdOutcomes, ServiceErrors) {
    // 300 characters come before the marker, so it lies wholly past the 300-character cut of the
    // detail.
    const std::string marker_late = std::string(300, 'a') + " ShazamKit App Service";
    ErrorInfo non_string = error_with("Missing entitlements for the app", 7);
    // When the debug entry is not a string, the localized description is used both as the detail
    // and for the marker search.
    non_string.debug_entry = NonStringEntry{};
    ErrorInfo non_string_plain = error_with("plain", 8);
    non_string_plain.debug_entry = NonStringEntry{};
    struct Case {
        const char* name;
        ErrorInfo error;
        std::string expected;
    };
    // Service errors write the code in every case. A string debug entry becomes the detail and is
    // searched for the case-sensitive markers; otherwise the localized description serves both
    // roles. A marker gives not-enabled and anything else gives error. The search covers the uncut
    // text, even though the detail is cut to 300 characters.
    const std::vector<Case> cases = {
        {"service marker in debug text",
         debug_error("The ShazamKit App Service is not enabled", "Failed", 202),
         "{\"code\":202,\"detail\":\"The ShazamKit App Service is not enabled\","
         "\"status\":\"not-enabled\"}\n"},
        {"entitlement marker", debug_error("Missing entitlements: x", "Failed", -5),
         "{\"code\":-5,\"detail\":\"Missing entitlements: x\",\"status\":\"not-enabled\"}\n"},
        {"markers are case-sensitive",
         debug_error("shazamkit app service / missing Entitlements", "Failed", 1),
         "{\"code\":1,\"detail\":\"shazamkit app service / missing Entitlements\","
         "\"status\":\"error\"}\n"},
        {"no debug entry", error_with("Network down", 9),
         "{\"code\":9,\"detail\":\"Network down\",\"status\":\"error\"}\n"},
        {"no debug entry, marker in description", error_with("Missing entitlements here", 10),
         "{\"code\":10,\"detail\":\"Missing entitlements here\",\"status\":\"not-enabled\"}\n"},
        {"debug entry not a string", non_string,
         "{\"code\":7,\"detail\":\"Missing entitlements for the app\","
         "\"status\":\"not-enabled\"}\n"},
        {"debug entry not a string, plain", non_string_plain,
         "{\"code\":8,\"detail\":\"plain\",\"status\":\"error\"}\n"},
        {"marker past the cut", debug_error(marker_late, "Failed", 3),
         "{\"code\":3,\"detail\":\"" + std::string(300, 'a') + "\",\"status\":\"not-enabled\"}\n"},
        {"smallest code", debug_error("x", "Failed", std::numeric_limits<std::int64_t>::min()),
         "{\"code\":-9223372036854775808,\"detail\":\"x\",\"status\":\"error\"}\n"},
    };
    for (const Case& c : cases) {
        for (const bool async : {true, false}) {
            FakePlatform p;
            p.async = async;
            p.async_outcome = c.error;
            // On the delegate path the same error arrives through did_not_find_match instead of as
            // the outcome.
            p.delegate_outcome = DelegateNoMatch{c.error};
            EXPECT_EQ(run_tool(p), c.expected) << c.name << ", async " << async;
        }
    }
}

// Any answer that cannot be written as JSON, whatever its form, is replaced by this fixed text.
TEST(SongIdSerialisation, FailureGivesTheFixedText) {
    const std::string fixed = "{\"status\":\"error\"}\n";
    FakePlatform writer_fails;
    writer_fails.json_fails = true;
    EXPECT_EQ(run_tool(writer_fails), fixed);

    FakePlatform bad_path;
    bad_path.buffer_fails = true;
    // A lone 0xFF byte is never valid UTF-8, so the buffer-failure detail that names this path
    // cannot be written.
    EXPECT_EQ(run_tool(bad_path, {"quelo-song-id", "a\xFF.wav"}), fixed);

    // NaN and infinite values have no JSON form, whether they are in the double offset or the
    // float skew.
    for (const double offset : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        MediaItem item = full_item();
        item.match_offset = offset;
        FakePlatform p;
        p.async_outcome = Match{{item}};
        EXPECT_EQ(run_tool(p), fixed);
    }
    MediaItem item = full_item();
    item.frequency_skew = -std::numeric_limits<float>::infinity();
    FakePlatform skew;
    skew.async_outcome = Match{{item}};
    EXPECT_EQ(run_tool(skew), fixed);
}

}  // namespace
}  // namespace quelo::song_id
