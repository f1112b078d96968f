/*
 * Identifies a song from an audio file: `run` reads the whole file into one PCM buffer, turns it
 * into a signature, hands that to a match session and waits a bounded time for the outcome. Every
 * ending goes through `say`, which writes one JSON answer and exits with status 0, so usage,
 * version, failures, match, no match and timeout differ only in the answer object. A `Listener` is
 * shared between the outcome handlers and the main thread. Its mutex guards a single answer slot,
 * which the main thread polls between main-loop slices until it is set or the deadline passes.
 */
#include "song_id.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace quelo::song_id {

namespace {

// Absent text becomes JSON null rather than an empty string, so a missing id stays distinguishable
// from an empty one in the answer.
Value string_or_null(const std::optional<std::string>& text) {
    if (text) return *text;
    return nullptr;
}

}  // namespace

Answer usage_answer() {
    return {{"status", "error"}, {"detail", "usage: quelo-song-id <file.wav>"}};
}

Answer version_answer() { return {{"version", std::int64_t{1}}}; }

Answer cannot_hold_answer(const std::string& path) {
    return {{"status", "error"}, {"detail", "can't hold " + path}};
}

Answer timeout_answer() {
    return {{"status", "error"}, {"detail", "ShazamKit didn't answer in 20 s"}};
}

Answer none_answer() { return {{"status", "none"}}; }

// The detail is the error's localized description, cut by the platform to kDetailLimit (300)
// characters; unlike service errors, no code is attached.
Answer failure_answer(Platform& platform, const ErrorInfo& error) {
    return {{"status", "error"},
            {"detail", platform.cut_characters(error.localized_description, kDetailLimit)}};
}

// Only the first media item is reported, and an empty list counts as no match; title and artist
// fall back to empty strings while the three ids fall back to null.
Answer match_answer(const Match& match) {
    if (match.media_items.empty()) return none_answer();
    const MediaItem& item = match.media_items.front();
    return {{"status", "match"},
            {"title", item.title.value_or("")},
            {"artist", item.artist.value_or("")},
            {"isrc", string_or_null(item.isrc)},
            {"appleMusicID", string_or_null(item.apple_music_id)},
            {"shazamID", string_or_null(item.shazam_id)},
            {"offset", item.match_offset},
            {"skew", item.frequency_skew}};
}

// A string debug entry is preferred over the localized description, so the markers are searched in
// it when present; the error code is always included.
Answer service_error_answer(Platform& platform, const ErrorInfo& error) {
    const auto* debug = std::get_if<std::string>(&error.debug_entry);
    const std::string& detail = debug ? *debug : error.localized_description;
    // Decided on the whole text: the marker may lie past the cut.
    const bool not_enabled = detail.find("ShazamKit App Service") != std::string::npos ||
                             detail.find("Missing entitlements") != std::string::npos;
    return {{"status", not_enabled ? "not-enabled" : "error"},
            {"detail", platform.cut_characters(detail, kDetailLimit)},
            {"code", error.code}};
}

void Listener::did_find_match(const Match& match) { set_answer(match_answer(match)); }

// An error means the service failed, while no error means it simply found nothing and is answered
// as "none".
void Listener::did_not_find_match(const std::optional<ErrorInfo>& error) {
    set_answer(error ? service_error_answer(platform_, *error) : none_answer());
}

// Runs on the service's thread or the task; a later call replaces an earlier answer.
void Listener::set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

// Returns a copy taken under the lock, so the main thread never reads the slot while a handler
// writes it.
std::optional<Answer> Listener::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

// If serialisation fails, kFallbackAnswer is written instead; the exit status is 0 for errors too,
// so callers must read "status".
void say(Platform& platform, const Answer& answer) {
    const std::optional<std::string> json = platform.write_json_sorted(answer);
    platform.write_stdout(json ? std::string_view(*json) : kFallbackAnswer);
    platform.write_stdout("\n");
    platform.exit_process(0);
    std::abort();  // not reached: exit_process does not return
}

void run(Platform& platform, const std::vector<std::string>& args) {
    // `say` never returns, so args[1] below is only reached with at least two arguments.
    if (args.size() < 2) say(platform, usage_answer());
    const std::string& path = args[1];
    if (path == "--version") say(platform, version_answer());

    OpenResult opened = platform.open_audio(path);
    if (auto* error = std::get_if<ErrorInfo>(&opened)) {
        say(platform, failure_answer(platform, *error));
    }
    // Cannot throw: the error alternative has already ended the process through `say`.
    std::unique_ptr<AudioFile> file = std::move(std::get<std::unique_ptr<AudioFile>>(opened));

    const AudioFormat format = file->processing_format();
    const std::int64_t length = file->length();
    // The buffer's capacity is a 32-bit frame count: longer files cannot be held.
    if (length < 0 || length > std::numeric_limits<std::uint32_t>::max()) {
        say(platform, cannot_hold_answer(path));
    }
    std::unique_ptr<PcmBuffer> buffer =
        platform.make_pcm_buffer(format, static_cast<std::uint32_t>(length));
    // A null buffer is treated as an allocation that could not hold the file.
    if (!buffer) say(platform, cannot_hold_answer(path));
    if (auto error = file->read_into(*buffer)) say(platform, failure_answer(platform, *error));

    std::unique_ptr<SignatureGenerator> generator = platform.make_signature_generator();
    if (auto error = generator->append(*buffer)) say(platform, failure_answer(platform, *error));
    // Held by shared pointer so the asynchronous task can keep the signature alive after this
    // scope.
    std::shared_ptr<const Signature> signature = generator->signature();

    // Shared with the outcome handlers, which may still run when the process ends.
    auto listener = std::make_shared<Listener>(platform);
    std::shared_ptr<MatchSession> session = platform.make_session();

    // Two delivery paths: a task that converts the outcome itself, or the listener registered as
    // the session's delegate.
    if (platform.has_async_match()) {
        platform.start_task([session, signature, listener] {
            Outcome outcome = session->result_from(*signature);
            if (auto* match = std::get_if<Match>(&outcome)) {
                listener->did_find_match(*match);
            } else if (auto* error = std::get_if<ErrorInfo>(&outcome)) {
                listener->did_not_find_match(*error);
            } else {
                // Any outcome that is neither a match nor an error is answered as no match.
                listener->set_answer(none_answer());
            }
        });
    } else {
        // The delegate is attached before matching starts, so an outcome produced by
        // match_signature has a receiver.
        session->set_delegate(listener);
        session->match_signature(signature);
    }

    // The deadline is fixed once; with 50 ms slices a 20 s timeout allows about 400 main-loop
    // runs, each followed by a check of the answer slot.
    const Platform::Clock::time_point deadline = platform.now() + kAnswerTimeout;
    std::optional<Answer> answer = listener->answer();
    while (!answer) {
        const Platform::Clock::time_point now = platform.now();
        if (now >= deadline) break;
        platform.run_main_loop_until(now + kLoopSlice);
        answer = listener->answer();
    }
    // Reaching the deadline with the slot still empty gives the timeout answer.
    say(platform, answer ? *answer : timeout_answer());
}

}  // namespace quelo::song_id
