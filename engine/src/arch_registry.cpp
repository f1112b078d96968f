// The architecture registry and the legacy-file readers.
//
// Adding a family: put the address of its table in its slot below (the table
// is declared in arch.h). A legacy reader is added the same way in its line.
#include <atomic>
#include <cstring>

#include "arch.h"
#include "log.h"

namespace talvo {
namespace {

// One name-to-descriptor entry; find_arch_ops returns table as it stands, so a matched name whose
// family is not built in yields null.
struct RegistrySlot {
    const char* name;
    const ArchDescriptor* table;  // NULL while the family is not built in
};

// Lookup order; matching is exact and case-sensitive.
const RegistrySlot kRegistry[] = {
    {"parakeet", &parakeet::kArchDescriptor},
    {"cohere_asr", &cohere::kArchDescriptor},
    {"canary", &canary::kArchDescriptor},
    {"qwen3_asr", &qwen3_asr::kArchDescriptor},
    {"voxtral", &voxtral::kArchDescriptor},
    {"voxtral_realtime", &voxtral_realtime::kArchDescriptor},
    {"canary_qwen", &canary_qwen::kArchDescriptor},
    {"whisper", &whisper::kArchDescriptor},
    {"moonshine", &moonshine::kArchDescriptor},
    {"moonshine_streaming", &moonshine_streaming::kArchDescriptor},
    {"sensevoice", &sensevoice::kArchDescriptor},
    {"funasr_nano", &funasr_nano::kArchDescriptor},
    {"gigaam", &gigaam::kArchDescriptor},
    {"granite_speech", &granite::kArchDescriptor},
    {"granite_speech_nar", &granite_nar::kArchDescriptor},
    {"medasr", &medasr::kArchDescriptor},
    {"moss", &moss::kArchDescriptor},
    {"sortformer", &sortformer::kArchDescriptor},
    {"granite_speech5_ctc", &granite5_ctc::kArchDescriptor},
    {"ecapa_tdnn", &ecapa_tdnn::kArchDescriptor},
    {"silero_vad", &silero_vad::kArchDescriptor},
};

// Legacy readers; NULL while their family is not built in.
const LegacyReader kSileroReader = &silero_vad::load_silero_bin;
const LegacyReader kWhisperReader = &whisper::load_whisper_bin;

// Test overrides, atomic so that a setter and the lookups may run on different threads; null means
// no override is set.
std::atomic<const ArchDescriptor*> g_test_arch{nullptr};
std::atomic<LegacyReader> g_test_silero{nullptr};
std::atomic<LegacyReader> g_test_whisper{nullptr};

}  // namespace

// The fixed registry is searched first, and its first name match wins even when the table is null.
// The test descriptor therefore answers only names that no slot holds, and only when its own name
// is set. A null name returns null.
const ArchDescriptor* find_arch_ops(const char* name) {
    if (name == nullptr) return nullptr;
    for (const RegistrySlot& slot : kRegistry) {
        if (std::strcmp(slot.name, name) == 0) return slot.table;
    }
    const ArchDescriptor* test = g_test_arch.load();
    if (test != nullptr && test->name != nullptr && std::strcmp(test->name, name) == 0) {
        return test;
    }
    return nullptr;
}

// Names come back in registry order, leaving out slots whose table is null.
std::vector<std::string> built_in_arch_names() {
    std::vector<std::string> names;
    for (const RegistrySlot& slot : kRegistry) {
        if (slot.table != nullptr) names.emplace_back(slot.name);
    }
    return names;
}

talvo_status read_legacy_silero(const char* path, const talvo_model_load_params* params,
                                talvo_model** out) {
    // A test reader takes precedence over the built-in one; with neither, the load logs an error
    // and fails as an unsupported architecture.
    LegacyReader reader = g_test_silero.load();
    if (reader == nullptr) reader = kSileroReader;
    if (reader == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "talvo_model_load_file: legacy Silero VAD model files are not supported in "
                   "this build (silero_vad is not built in)");
        return TALVO_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    return reader(path, params, out);
}

talvo_status read_legacy_whisper(const char* path, const talvo_model_load_params* params,
                                 talvo_model** out) {
    // Same precedence and failure as the Silero reader above.
    LegacyReader reader = g_test_whisper.load();
    if (reader == nullptr) reader = kWhisperReader;
    if (reader == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "talvo_model_load_file: legacy whisper model files are not supported in "
                   "this build (whisper is not built in)");
        return TALVO_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    return reader(path, params, out);
}

// Storing null removes the test descriptor from lookups.
void set_test_arch(const ArchDescriptor* descriptor) { g_test_arch.store(descriptor); }

// Both readers are replaced together; a null entry falls back to the built-in reader for that
// format.
void set_test_legacy_readers(LegacyReader silero, LegacyReader whisper) {
    g_test_silero.store(silero);
    g_test_whisper.store(whisper);
}

}  // namespace talvo
