#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "linux_platform.h"
#include "sound_tags.h"

int main(int argc, char** argv) {
    // A reader that went away must show as a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    quelo::sound_tags::linux_platform::LinuxPlatform platform;
    try {
        return quelo::sound_tags::run(platform, std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& e) {
        platform.write_stderr(e.what());
    } catch (...) {
        platform.write_stderr("unexpected failure");
    }
    return 1;
}
