// Small readers for the engine's environment switches.
#pragma once

namespace talvo {

// The variable's value, or NULL when it is unset or empty.
const char* getenv_nonempty(const char* name);

// True when the variable is set, non-empty and does not start with '0'.
bool env_flag(const char* name);

// Applies TALVO_NO_FLASH (both off) and then TALVO_FORCE_FLASH (both on, so it
// wins) to a family's encoder and decoder flash-attention flags, which hold the
// family's defaults on entry. A NULL flag is left alone. Returns whether
// TALVO_FORCE_FLASH is on.
bool use_flash_attn(bool* encoder_flash, bool* decoder_flash);

}  // namespace talvo
