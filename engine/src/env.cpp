/*
 * Reads the engine's environment switches. An empty value counts as unset, flags look only at the
 * first character, and the two flash-attention overrides are applied in a fixed order.
 */
#include "env.h"

#include <cstdlib>

namespace talvo {

const char* getenv_nonempty(const char* name) {
    if (name == nullptr) return nullptr;
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool env_flag(const char* name) {
    const char* value = getenv_nonempty(name);
    // Only the first character counts: "0" and "00" are off, but "false" and "no" are on.
    return value != nullptr && value[0] != '0';
}

bool use_flash_attn(bool* encoder_flash, bool* decoder_flash) {
    auto set_both = [&](bool on) {
        if (encoder_flash != nullptr) *encoder_flash = on;
        if (decoder_flash != nullptr) *decoder_flash = on;
    };
    // Applied before TALVO_FORCE_FLASH so that setting both leaves flash on.
    if (env_flag("TALVO_NO_FLASH")) set_both(false);
    const bool force = env_flag("TALVO_FORCE_FLASH");
    if (force) set_both(true);
    return force;
}

}  // namespace talvo
