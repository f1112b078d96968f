// Fuzz target: any bytes as quelo-voice's standard input in live mode. The
// reader splits them into lines, checks the text and parses each request;
// audio requests are decoded as the main loop would. Bad input must come back
// as an error text or end the input, never crash or hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "live.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("quelo-fuzz", 0);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();

    auto queue = std::make_shared<quelo::MessageQueue>();
    std::thread reader([queue, fd] { quelo::read_stdin_loop(queue, fd); });
    std::vector<quelo::InboundMessage> batch;
    while (queue->take_batch(batch)) {
        for (const quelo::InboundMessage& m : batch) {
            const auto* op = std::get_if<quelo::Op>(&m);
            if (op == nullptr) continue;
            if (const auto* pcm = std::get_if<quelo::Op::Pcm>(&op->value)) {
                (void)quelo::decode_pcm(pcm->pcm);
            }
        }
        batch.clear();
    }
    reader.join();
    ::close(fd);
    return 0;
}
