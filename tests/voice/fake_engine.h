// A scriptable stand-in for the engine's C API, for tests of the front end.
//
// A "model file" is a small JSON document:
//   {"fake":"vad","window":512}
//       Each window's speech probability is its first sample. Optional:
//       "fail_feeds":[[k,status],...] fails the k-th feed (1-based) of a session;
//       "feed_delay_ms":n makes every feed take n ms longer.
//   {"fake":"asr","runs":[run,...],"default":run,"refuse_timestamps":[3]}
//       Runs are used in call order, then "default" (an empty text when absent).
//       A run: {"status":0,"text":"...","raw_text":"...","language":"en",
//               "timestamps":3,"words":[[text,t0,t1,segment,first_token,n_tokens]],
//               "segments":[[text,t0,t1,first_word,n_words,first_token,n_tokens,speaker]],
//               "tokens":[[text,id,t0,t1,confidence,segment,word]],
//               "speakers":[[start,end,speaker,score]],"timings":[load,mel,encode,decode]}
//       Trailing item fields may be left out. A text may also be an array of
//       byte values, for texts that are not UTF-8. Statuses 13, 18 and 19 keep
//       the run's result as the engine keeps a partial one.
// Both kinds accept "load_status", "session_status" (and "info_status" for vad)
// to fail those calls. A missing file gives 3, an unreadable one 4, a model of
// the other kind 20.
//
// Environment: TALVO_FAKE_VERSION (the version reported, default "0.4.0"),
// TALVO_FAKE_CALL_LOG (a file that gets one JSON line per call),
// TALVO_FAKE_STDOUT_NOISE=1 (loading prints a line on standard output).
// talvo_status_string gives NULL for negative statuses.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace fake_engine {

// Calls made in this process since the last clear, oldest first.
std::vector<nlohmann::json> calls();
void clear_calls();

}  // namespace fake_engine
