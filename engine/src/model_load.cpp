// talvo_model_load_file: file recognition, GGUF opening, the family's load
// entry and the role check.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "arch.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "records.h"

namespace talvo {
namespace {

constexpr uint32_t kLegacyMagic = 0x67676d6c;  // "lmgg" on disk
constexpr char kSileroTag[] = "silero-16k";
// Excludes the terminating NUL, so the count can be compared with the length word stored before
// the tag bytes.
constexpr size_t kSileroTagLen = sizeof(kSileroTag) - 1;

// "Not found" as the file system reports it; other stat errors are left to
// the open that follows.
bool path_not_found(const char* path) {
    struct stat sb;
    if (::stat(path, &sb) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f != nullptr) std::fclose(f);
    }
};

bool read_u32_le(FILE* f, uint32_t& out) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    // Bytes are assembled least significant first, so the value does not depend on host byte
    // order: bytes 01 00 00 00 give 1.
    out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

enum class FileKind { Unreadable, Silero, Whisper, Gguf };

FileKind recognise_file(const char* path) {
    FileCloser file{std::fopen(path, "rb")};
    if (file.f == nullptr) return FileKind::Unreadable;
    uint32_t magic = 0;
    if (!read_u32_le(file.f, magic)) return FileKind::Unreadable;
    // Anything without the legacy magic is handed to the GGUF parser, which decides whether it is
    // GGUF. A file shorter than four bytes is Unreadable.
    if (magic != kLegacyMagic) return FileKind::Gguf;
    uint32_t tag_len = 0;
    // A legacy file is Silero only when the next word equals the tag length and the bytes after it
    // match the tag exactly. Any shortfall or mismatch classes the file as Whisper.
    if (!read_u32_le(file.f, tag_len) || tag_len != kSileroTagLen) return FileKind::Whisper;
    char tag[kSileroTagLen];
    if (std::fread(tag, 1, kSileroTagLen, file.f) != kSileroTagLen) return FileKind::Whisper;
    return std::memcmp(tag, kSileroTag, kSileroTagLen) == 0 ? FileKind::Silero : FileKind::Whisper;
}

talvo_status load_gguf_model(const char* path, const talvo_model_load_params* params,
                             talvo_model** out) {
    LoadContext ctx;
    // ctx owns the opened GGUF handle, and its destructor frees it on every return below,
    // including after the family's load has used it.
    talvo_status st = open_model_gguf(&ctx, path);
    if (st != TALVO_STATUS_OK) return st;
    const ArchDescriptor* arch = find_arch_ops(ctx.architecture.c_str());
    // An architecture missing from the table is unsupported. One that is listed but has no load
    // hook is recognised, yet cannot be loaded.
    if (arch == nullptr) return TALVO_STATUS_UNSUPPORTED_ARCHITECTURE;
    if (arch->load == nullptr) return TALVO_STATUS_NOT_IMPLEMENTED;
    st = arch->load(&ctx, params, out);
    if (st != TALVO_STATUS_OK) return st;
    // Replaces the model's metadata with every string key read when the file was opened, after the
    // family's load has returned.
    if (*out != nullptr) (*out)->metadata = ctx.metadata;
    return TALVO_STATUS_OK;
}

talvo_status load_file(const char* path, const talvo_model_load_params* params, talvo_model** out) {
    // Checked before recognition so that a missing file reports FILE_NOT_FOUND rather than the
    // load error that an unopenable file gets below.
    if (path_not_found(path)) return TALVO_STATUS_FILE_NOT_FOUND;
    talvo_status st = TALVO_STATUS_OK;
    switch (recognise_file(path)) {
        case FileKind::Unreadable:
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        case FileKind::Silero:
            st = read_legacy_silero(path, params, out);
            break;
        case FileKind::Whisper:
            st = read_legacy_whisper(path, params, out);
            break;
        case FileKind::Gguf:
            st = load_gguf_model(path, params, out);
            break;
    }
    if (st != TALVO_STATUS_OK) return st;
    if (*out == nullptr) {
        // A load that reports success must hand out a model.
        log_printf(TALVO_LOG_ERROR, "talvo_model_load_file: loader returned no model");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Runs after every kind of loader, legacy ones included, so each model's roles are checked the
    // same way. A refusal here leaves *out set, and the caller deletes that model.
    return validate_roles(*out);
}

}  // namespace

LoadContext::~LoadContext() {
    if (gguf != nullptr) gguf_free(gguf);
}

talvo_status open_model_gguf(LoadContext* ctx, const char* path) {
    if (ctx == nullptr || path == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    ctx->path = path;
    if (path_not_found(path)) return TALVO_STATUS_FILE_NOT_FOUND;

    gguf_init_params init{};
    // no_alloc reads the header and tensor index without allocating tensor data, and a NULL ctx
    // asks for no ggml context.
    init.no_alloc = true;
    init.ctx = nullptr;
    gguf_context* gguf = gguf_init_from_file(path, init);
    if (gguf == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // A context reused for a second open releases its earlier handle here rather than overwriting
    // it.
    if (ctx->gguf != nullptr) gguf_free(ctx->gguf);
    ctx->gguf = gguf;

    if (gguf_get_str(gguf, "general.architecture", ctx->architecture) != 1) {
        log_printf(TALVO_LOG_ERROR,
                   "talvo_model_load_file: required KV \"general.architecture\" missing or wrong "
                   "type");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // An absent variant is accepted; only a key that is present with the wrong type refuses the
    // file.
    if (gguf_get_str(gguf, "stt.variant", ctx->variant) == 2) {
        log_printf(TALVO_LOG_ERROR,
                   "talvo_model_load_file: optional KV \"stt.variant\" has wrong type");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    const int64_t n_kv = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n_kv; ++i) {
        // Keys of any other type are not copied into the metadata map.
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char* key = gguf_get_key(gguf, i);
        const char* value = gguf_get_val_str(gguf, i);
        if (key == nullptr || value == nullptr) continue;
        ctx->metadata.emplace(key, value);  // the first occurrence wins
    }
    // Families allocate by the tensor index before they read any data.
    return check_tensor_data_in_file(gguf, path, "talvo_model_load_file");
}

talvo_status validate_roles(talvo_model* model) {
    if (model == nullptr || model->descriptor == nullptr) return TALVO_STATUS_NOT_IMPLEMENTED;
    const ArchDescriptor* d = model->descriptor;
    const bool asr_hooks = d->init_context != nullptr && d->run != nullptr;
    // A family that leaves roles at 0 but supplies both ASR hooks is treated as an ASR model.
    if (model->roles == 0 && asr_hooks) model->roles = TALVO_ROLE_ASR;

    const uint32_t roles = model->roles;
    const char* reason = nullptr;
    // The checks run in this order, and only the first one that fails is reported.
    if (roles == 0) {
        reason = "serves no role";
    } else if (roles > 15) {
        reason = "sets an unknown role bit";
    } else if ((roles & TALVO_ROLE_ASR) != 0 && !asr_hooks) {
        reason = "sets the ASR role without init_context / run hooks";
    } else if ((roles & TALVO_ROLE_DIARIZE) != 0 && d->diarize_ops == nullptr) {
        reason = "sets the DIARIZE role without a diarize ops table";
    } else if ((roles & TALVO_ROLE_LANGID) != 0 && d->langid_ops == nullptr) {
        reason = "sets the LANGID role without a langid ops table";
    } else if ((roles & TALVO_ROLE_VAD) != 0 && d->vad_ops == nullptr) {
        reason = "sets the VAD role without a vad ops table";
    }
    if (reason == nullptr) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "talvo_model_load_file: arch '%s' %s (roles 0x%x)",
               d->name != nullptr ? d->name : "(unknown)", reason, roles);
    return TALVO_STATUS_NOT_IMPLEMENTED;
}

}  // namespace talvo

extern "C" {

talvo_status talvo_model_load_file(const char* path, const talvo_model_load_params* params,
                                   talvo_model** out) {
    static std::once_flag time_once;
    // ggml's timer is initialised once per process before any load runs, even when several threads
    // load at once.
    std::call_once(time_once, [] { ggml_time_init(); });

    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    // out is cleared before path is checked, so every failure after the out check leaves the
    // caller a NULL model.
    if (path == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;

    talvo_model_load_params defaults;
    talvo_model_load_params_init(&defaults);
    // A caller's struct shorter than the minimum known size is refused before any of its fields
    // are read.
    if (params != nullptr && params->struct_size < talvo::kMinModelLoadParams) {
        return TALVO_STATUS_BAD_STRUCT_SIZE;
    }
    const talvo_model_load_params p = talvo::overlay_params(defaults, params);
    // Read as a plain integer: a C caller may store any value in the enum field.
    int32_t backend = 0;
    std::memcpy(&backend, &p.backend, sizeof backend);
    // The unsigned cast moves negative values into the refused range: -1 becomes 4294967295, which
    // is not below 7.
    if (static_cast<uint32_t>(backend) >= 7) {
        talvo::log_printf(TALVO_LOG_ERROR, "talvo_model_load_file: invalid backend request %d",
                          backend);
        return TALVO_STATUS_INVALID_ARGUMENT;
    }

    talvo_status st =
        talvo::guard_api("talvo_model_load_file", [&] { return talvo::load_file(path, &p, out); });
    // A loader that fails after creating a model, or a role check that refuses one, leaves *out
    // set. That model is freed here, so the caller never receives a half-loaded model.
    if (st != TALVO_STATUS_OK && *out != nullptr) {
        talvo_model* partial = *out;
        *out = nullptr;
        talvo::guard_teardown("talvo_model_load_file", [&] { delete partial; });
    }
    return st;
}

void talvo_model_free(talvo_model* model) {
    if (model == nullptr) return;
    // Deletion goes through the virtual destructor, so the family's own members are released.
    // Exceptions thrown during deletion are logged, not propagated.
    talvo::guard_teardown("talvo_model_free", [&] { delete model; });
}

int talvo_model_accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind) {
    if (model == nullptr || model->descriptor == nullptr ||
        model->descriptor->accepts_ext_kind == nullptr) {
        return 0;
    }
    return model->descriptor->accepts_ext_kind(model, slot, kind) ? 1 : 0;
}

}  // extern "C"
