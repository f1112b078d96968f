#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "linux_platform.h"
#include "song_id.h"

int main(int argc, char** argv) {
    // A reader that went away must not turn the exit status into a signal.
    std::signal(SIGPIPE, SIG_IGN);
    quelo::song_id::linux_platform::LinuxPlatform platform;
    try {
        quelo::song_id::run(platform, std::vector<std::string>(argv, argv + argc));
    } catch (...) {
        // Still one JSON line and status 0; nothing here may allocate.
        platform.write_stdout(quelo::song_id::kFallbackAnswer);
        platform.write_stdout("\n");
        ::_exit(0);
    }
}
