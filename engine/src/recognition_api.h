// The ordered checks of talvo_run, exposed for the tests of each step.
#pragma once

#include "talvo.h"

namespace talvo {

// Checks a run and, when every check passes, calls the family's run entry on
// a private copy of the parameters. started is set just before the result
// store is reset; the caller then owes the session an end_run.
talvo_status run_with_params(talvo_session* session, const float* samples, int n_samples,
                             const talvo_run_params* params, bool& started);

// Enumerations, timestamp granularity, languages, translation target and pair,
// then check_instruct_and_prefix.
talvo_status check_run_params(const talvo_model* model, const talvo_run_params& params);

// Vocabulary shape, the transcript prefix and the instruction task's rules.
talvo_status check_instruct_and_prefix(const talvo_model* model, const talvo_run_params& params);

// Warns about pnc, itn and diarize switches the model cannot honour.
void warn_uncontrolled_options(const talvo_model* model, const talvo_run_params& params);

// Drops prompting inputs the model has no use for (with a warning), turns empty
// texts into NULL, then refuses control tokens through the model's tokenizer.
talvo_status check_prompting_options(const talvo_model* model, talvo_run_params& params);

}  // namespace talvo
