// Model files for the fake engine, written into a test's temporary folder.
#pragma once

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace voice_test {

// Writes json to a file called name inside dir and returns its full path. A second write under the
// same name replaces the earlier content, because the stream truncates on open.
inline std::string write_model(const talvo::test::TempDir& dir, const std::string& name,
                               const std::string& json) {
    const std::string path = dir.file(name);
    std::ofstream(path) << json;
    return path;
}

// The window size is spliced into the text as a bare number. For example, a window of 4 gives
// {"fake":"vad","window":4}.
inline std::string vad_model(const talvo::test::TempDir& dir, int window = 512) {
    return write_model(dir, "vad.json",
                       R"({"fake":"vad","window":)" + std::to_string(window) + "}");
}

// extra is pasted unchanged after the "fake" member, so any non-empty value must begin with a
// comma, as in ",\"runs\":[]".
inline std::string asr_model(const talvo::test::TempDir& dir, const std::string& extra = "") {
    return write_model(dir, "asr.json", R"({"fake":"asr")" + extra + "}");
}

}  // namespace voice_test
