// The silero_vad seeds: GGUF files and the legacy layout, from the silero kit.
#include <string>

#include "silero_fixtures.h"
#include "support/energy_vad.h"

void write_silero_seeds(const std::string& dir) {
    using namespace talvo::test;
    write_silero_gguf(dir + "/silero_energy.gguf", energy_vad_spec());
    write_silero_gguf(dir + "/silero_random.gguf", random_silero_spec(1));
    write_legacy(dir + "/silero_legacy.bin", legacy_records(random_silero_spec(2)));
    write_legacy(dir + "/silero_legacy_f16.bin", legacy_records(random_silero_spec(3), true));
}
