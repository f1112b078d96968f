// Writes the fuzz targets' seed corpus from the test kit: tiny models of every
// built-in family (GGUF and the legacy silero layout) and live-protocol
// request lines.  fuzz_seed_corpus MODEL_DIR VOICE_DIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/gguf_builder.h"
#include "support/raw_file.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sensevoice.h"
#include "support/tiny_whisper.h"

// seed_silero.cpp (the silero kit and the ecapa kit cannot share a unit).
void write_silero_seeds(const std::string& dir);

namespace {

using namespace talvo::test;

// Writes one seed file per model variant into dir. The variant lambdas capture nothing, so they
// convert to the plain function pointer in Variant.
void write_models(const std::string& dir) {
    const auto at = [&](const char* name) { return dir + "/" + name; };
    struct Variant {
        const char* file;
        void (*setup)(TinyParakeet&);
    };
    const Variant parakeets[] = {
        {"parakeet_tdt.gguf", [](TinyParakeet&) {}},
        {"parakeet_rnnt.gguf", [](TinyParakeet& m) { m.head = "rnnt"; }},
        {"parakeet_ctc.gguf", [](TinyParakeet& m) { m.head = "ctc"; }},
        {"parakeet_vad_head.gguf", [](TinyParakeet& m) { m.vad_head = true; }},
        {"parakeet_prompt.gguf", [](TinyParakeet& m) { m.num_prompts = 2; }},
        {"parakeet_chunked.gguf",
         [](TinyParakeet& m) {
             m.style = "chunked_limited";
             m.att_left = 4;
             m.att_right = 1;
         }},
    };
    for (const Variant& v : parakeets) {
        TinyParakeet m;
        // Each variant starts from a fresh default TinyParakeet, so one file's setting never leaks
        // into the next.
        v.setup(m);
        m.write(at(v.file));
    }
    TinyWhisper whisper;
    // The whisper seed uses the Compact layout, and the silero seeds come from the separate unit
    // declared above.
    whisper.layout = TinyWhisper::Layout::Compact;
    whisper.write(at("whisper.gguf"));
    TinySenseVoice().write(at("sensevoice.gguf"));
    GgufBuilder ecapa;
    add_tiny_ecapa(ecapa);
    ecapa.write(at("ecapa_tdnn.gguf"));
    write_silero_seeds(dir);
}

void write_requests(const std::string& dir) {
    // 20 samples of a ramp (0, 0.01, ...) as base64 of little-endian f32.
    const std::string pcm =
        "AAAAAArXIzwK16M8j8L1PArXIz3NzEw9j8J1PSlcjz0K16M97FG4Pc3MzD2uR+E9j8L1PbgeBT4pXA8+"
        "mpkZPgrXIz57FC4+7FE4PlyPQj4=";
    const std::vector<std::string> lines = {
        R"({"op":"load","model":"parakeet.gguf","vad":"silero_vad.gguf"})"
        "\n",
        R"({"op":"start","id":"A"})"
        "\n",
        R"({"op":"pcm","id":"A","pcm":")" + pcm + "\"}\n",
        R"({"op":"stop","id":"A"})"
        "\n",
        R"({"op":"cancel","id":"A"})"
        "\r\n",
        R"({"op":"start","id":"A"})"
        "\n"
        R"({"op":"pcm","id":"A","pcm":")" +
            pcm +
            "\"}\r\n"
            R"({"op":"stop","id":"A"})"
            "\n",
        R"({"op":"pcm","id":"A","pcm":"AAAA="})"
        "\n",
        R"({"op":"pcm","id":"A","pcm":"AAAAAA"})"
        "\n",
        R"({"op":"dance"})"
        "\n",
        "not json\n",
        "\n\n  \n",
        R"({"op":"start","id":"\u00e9\ud83d\ude00"})"
        "\n",
    };
    int n = 0;
    for (const std::string& line : lines) {
        // Files are named request_0.txt, request_1.txt and so on, in list order.
        RawFile().text(line).write(dir + "/request_" + std::to_string(n++) + ".txt");
    }
}

}  // namespace

// Exits with 2 on a wrong argument count. Otherwise it creates both directories, doing nothing
// when they already exist, and writes models to the first and requests to the second.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seed_corpus MODEL_DIR VOICE_DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    std::filesystem::create_directories(argv[2]);
    write_models(argv[1]);
    write_requests(argv[2]);
    return 0;
}
