// The real quelo-song-id on files written by the test, and the property list
// embedded in it.
#include <elf.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kit/tool_kit.h"

namespace {

// This is the answer on Linux for every file that opens, where the matching service is absent: the
// not-enabled form with code 0.
const std::string kNotEnabled =
    "{\"code\":0,\"detail\":\"ShazamKit App Service is not available on this platform\","
    "\"status\":\"not-enabled\"}\n";

// Builds the step-error form, which carries no code.
std::string failure(const std::string& detail) {
    return "{\"detail\":\"" + detail + "\",\"status\":\"error\"}\n";
}

// Both answers and failures go to stdout as a single line; stderr stays empty and the exit status
// is 0 in every case.
TEST(SongIdProcess, EveryAnswerIsOneLineOnStdoutWithStatusZero) {
    tools_test::TempDir dir;
    tools_test::write_tone(dir.file("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, 8000);
    tools_test::write_tone(dir.file("tone.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 44100,
                           4410);
    tools_test::write_tone(dir.file("tone.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000,
                           4800);
    tools_test::write_tone(dir.file("tone.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 22050, 4410);
    tools_test::write_tone(dir.file("silence.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, 0);
    tools_test::write_bytes(dir.file("empty.wav"), "");
    tools_test::write_bytes(dir.file("notes.txt"), "not audio, only text\n");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Only the first argument counts: a second path is ignored, and --version is a flag only in
    // first place. The empty-file and text-file details come from libsndfile's own open error, so
    // the test does not pin that wording.
    const std::vector<Case> cases = {
        {{}, "{\"detail\":\"usage: quelo-song-id <file.wav>\",\"status\":\"error\"}\n"},
        {{"--version"}, "{\"version\":1}\n"},
        {{"--version", dir.file("tone.wav")}, "{\"version\":1}\n"},
        {{dir.file("tone.wav")}, kNotEnabled},
        {{dir.file("tone.wav"), "--version"}, kNotEnabled},
        {{dir.file("tone.aiff")}, kNotEnabled},
        {{dir.file("tone.flac")}, kNotEnabled},
        {{dir.file("tone.ogg")}, kNotEnabled},
        {{dir.file("silence.wav")}, kNotEnabled},
        {{dir.file("missing.wav")}, failure("No such file or directory")},
        {{dir.file("missing.wav"), dir.file("tone.wav")}, failure("No such file or directory")},
        {{dir.path()}, failure("Is a directory")},
        {{dir.file("empty.wav")}, failure(tools_test::sndfile_open_error(dir.file("empty.wav")))},
        {{dir.file("notes.txt")}, failure(tools_test::sndfile_open_error(dir.file("notes.txt")))},
    };
    for (const Case& c : cases) {
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        const tools_test::ProcessResult r = tools_test::run_process(QUELO_SONG_ID_EXE, c.args);
        EXPECT_EQ(r.out, c.expected) << shown;
        EXPECT_EQ(r.err, "") << shown;
        EXPECT_EQ(r.exit_status, 0) << shown;
    }
}

// The bytes of one named section of an ELF64 file, or nothing.
std::optional<std::string> elf_section(const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file. A missing or short file leaves too few bytes for a header and returns
    // nothing.
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header;
    if (image.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, image.data(), sizeof header);
    // Only 64-bit ELF images are accepted, matching the Elf64 structures read below.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return std::nullopt;
    }
    // The whole section header table must lie inside the image before any entry is copied from it.
    if (header.e_shentsize < sizeof(Elf64_Shdr) ||
        header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize > image.size()) {
        return std::nullopt;
    }
    auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        // The entry is copied with memcpy, because an offset into the image need not suit
        // Elf64_Shdr's alignment.
        std::memcpy(&s, image.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    // e_shstrndx names the section that holds the section names; each sh_name is an offset into
    // that section.
    const Elf64_Shdr names = section(header.e_shstrndx);
    std::optional<std::string> found;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        if (image.c_str() + names.sh_offset + s.sh_name == name) {
            if (found) return std::nullopt;  // must be unique
            found = image.substr(s.sh_offset, s.sh_size);
        }
    }
    // Empty when no section has the name.
    return found;
}

TEST(SongIdProcess, CarriesItsInformationPropertyList) {
    // Built with an ostream: GCC 12 warns falsely on a chain of string + here.
    std::ostringstream expected;
    expected << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                "<plist version=\"1.0\">\n"
                "<dict>\n"
                "\t<key>CFBundleIdentifier</key>\n"
                "\t<string>"
             << QUELO_SONG_ID_BUNDLE_ID
             << "</string>\n"
                "\t<key>CFBundleName</key>\n"
                "\t<string>quelo-song-id</string>\n"
                "\t<key>CFBundleShortVersionString</key>\n"
                "\t<string>1</string>\n"
                "</dict>\n"
                "</plist>\n";
    // Comparing against the optional fails when the section is absent, when it is repeated, and
    // when its bytes differ, trailing newline included.
    EXPECT_EQ(elf_section(QUELO_SONG_ID_EXE, ".info_plist"), expected.str());
}

}  // namespace
