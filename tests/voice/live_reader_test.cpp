#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "live.h"

namespace {

using quelo::BadRequest;
using quelo::InboundMessage;
using quelo::Op;

// Runs the reader over `input` and returns what it queued, in order.
std::vector<InboundMessage> read_all(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto queue = std::make_shared<quelo::MessageQueue>();
    std::thread reader(quelo::read_stdin_loop, queue, fds[0]);
    for (size_t off = 0; off < input.size();) {
        const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::vector<InboundMessage> out;
    while (queue->take_batch(out)) {
    }
    return out;
}

std::string describe(const InboundMessage& m) {
    if (const auto* bad = std::get_if<BadRequest>(&m)) return "bad: " + bad->text;
    const auto& op = std::get<Op>(m).value;
    if (const auto* s = std::get_if<Op::Stop>(&op)) return "stop " + s->id;
    if (const auto* p = std::get_if<Op::Pcm>(&op)) return "pcm " + std::to_string(p->pcm.size());
    return "op " + std::to_string(op.index());
}

TEST(StdinReader, LinesBlankLinesAndTheLastLine) {
    const std::string big(200000, 'A');
    const auto got = read_all(
        "{\"op\":\"stop\",\"id\":\"lf\"}\n"
        "{\"op\":\"stop\",\"id\":\"crlf\"}\r\n"
        "\n\r\n   \t\n\xc2\xa0\xe3\x80\x80\n"
        "{\"op\":\"stop\",\"id\":5}\n"
        "[\"pcm\",\"x\",\"" +
        big +
        "\"]\n"
        "[\"stop\",\"last\"]\r");
    std::vector<std::string> want = {
        "stop lf", "stop crlf", "bad: Bad message: invalid type: integer `5`, expected a string",
        "pcm 200000", "stop last"};
    std::vector<std::string> seen;
    for (const auto& m : got) seen.push_back(describe(m));
    EXPECT_EQ(seen, want);
}

TEST(StdinReader, StopsAtTextThatIsNotUtf8) {
    const auto got = read_all(
        "[\"stop\",\"a\"]\n"
        "[\"stop\",\"\xff\"]\n"
        "[\"stop\",\"b\"]\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(describe(got[0]), "stop a");
}

TEST(MessageQueue, TakesEverythingWaitingAndClosesWhenDrained) {
    quelo::MessageQueue queue;
    queue.push(BadRequest{"1"});
    queue.push(BadRequest{"2"});
    queue.close();
    std::vector<InboundMessage> batch;
    ASSERT_TRUE(queue.take_batch(batch));
    EXPECT_EQ(batch.size(), 2u);
    batch.clear();
    EXPECT_FALSE(queue.take_batch(batch));

    quelo::MessageQueue gone;
    gone.drop_consumer();
    EXPECT_FALSE(gone.push(BadRequest{"x"}));
}

}  // namespace
