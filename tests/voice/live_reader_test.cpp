/*
 * Tests the standard-input reader and the byte-limited message queue it feeds. read_stdin_loop
 * runs on its own thread over the read end of a pipe, turns each line into an Op or a BadRequest,
 * and pushes each one into a shared MessageQueue. The test drains that queue with take_batch once
 * the writer has closed the pipe and the reader has joined. The queue tests check three things:
 * after close, a consumer still gets what was waiting before take_batch returns false; after
 * drop_consumer, push fails; and a limit counted with cost holds the producer back until the
 * consumer takes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    // The reader gets the read end itself and stops at end of input, which comes only when fds[1]
    // is closed below, so the join must come after that close.
    std::thread reader(quelo::read_stdin_loop, queue, fds[0]);
    // A pipe write may take fewer bytes than asked, hence the loop. The 200000-byte line in the
    // first test is larger than a typical pipe buffer, so these writes finish only because the
    // reader drains the pipe at the same time.
    for (size_t off = 0; off < input.size();) {
        const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::vector<InboundMessage> out;
    // Each call appends what is waiting to out, keeping arrival order. The loop ends when
    // take_batch returns false, which the queue test below shows happens after close with nothing
    // left.
    while (queue->take_batch(out)) {
    }
    return out;
}

// Reduces a message to a short string so a whole sequence compares in one EXPECT_EQ. A Pcm shows
// only the length of its still-encoded text, and any other op shows its variant index.
std::string describe(const InboundMessage& m) {
    if (const auto* bad = std::get_if<BadRequest>(&m)) return "bad: " + bad->text;
    const auto& op = std::get<Op>(m).value;
    if (const auto* s = std::get_if<Op::Stop>(&op)) return "stop " + s->id;
    if (const auto* p = std::get_if<Op::Pcm>(&op)) return "pcm " + std::to_string(p->pcm.size());
    return "op " + std::to_string(op.index());
}

// Lines ended by LF or CRLF are accepted, and so is a last line ended only by CR. Blank lines give
// no message at all. A type error becomes a BadRequest prefixed "Bad message: " and reading
// carries on. A 200000-character line passes whole.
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

// A line that is not valid UTF-8 ends reading there. The line before it is kept, but neither the
// bad line nor any line after it yields a message, not even a BadRequest.
TEST(StdinReader, StopsAtTextThatIsNotUtf8) {
    const auto got = read_all(
        "[\"stop\",\"a\"]\n"
        "[\"stop\",\"\xff\"]\n"
        "[\"stop\",\"b\"]\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(describe(got[0]), "stop a");
}

// close does not discard: the first take_batch returns both waiting messages in one batch, and
// only the next call, with nothing left, returns false.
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
    // Once the consumer is gone, push refuses the message and returns false.
    gone.drop_consumer();
    EXPECT_FALSE(gone.push(BadRequest{"x"}));
}

// Messages of one size: the text ends in a three-digit sequence number.
BadRequest numbered(int i) {
    const std::string n = std::to_string(i);
    // Pads with x so the text is always 100 characters for numbers up to three digits, e.g.
    // numbered(7) is 99 x's then "7". Every message therefore has the same cost.
    std::string text(100 - n.size(), 'x');
    text += n;
    return BadRequest{text};
}

// A full queue holds the producer back until the consumer takes: nothing is
// dropped or reordered, and the waiting messages never exceed the limit.
TEST(MessageQueue, FullQueueMakesTheProducerWait) {
    // cost is one message's weight in the queue's byte count, so a limit of 4 * one admits exactly
    // four of these equal messages.
    const size_t one = quelo::MessageQueue::cost(numbered(0));
    quelo::MessageQueue queue(4 * one);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) {
            if (!queue.push(numbered(i))) return;
            ++pushed;
        }
        queue.close();
    });
    while (pushed.load() < 4) std::this_thread::yield();
    // The pause gives the producer time to push a fifth message if the limit did not hold; pushed
    // still being 4 afterwards shows it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushed.load(), 4);
    EXPECT_EQ(queue.queued_bytes(), 4 * one);

    std::vector<InboundMessage> all, batch;
    // No batch holds more than the four that fit, and the bytes waiting never pass the limit after
    // a take. All 50 messages still arrive, in order.
    while (queue.take_batch(batch)) {
        EXPECT_LE(batch.size(), 4u);
        for (auto& m : batch) all.push_back(std::move(m));
        batch.clear();
        EXPECT_LE(queue.queued_bytes(), 4 * one);
    }
    // The producer's close after its last push is what ended the loop above, so the join here
    // returns.
    producer.join();
    ASSERT_EQ(all.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(std::get<BadRequest>(all[static_cast<size_t>(i)]).text, numbered(i).text);
    }

    // One message above the limit still passes when the queue is empty.
    quelo::MessageQueue small(one / 2);
    // The cost of this message is over the limit, yet the push succeeds because the queue is
    // empty.
    EXPECT_TRUE(small.push(numbered(1)));
    small.close();
    EXPECT_TRUE(small.take_batch(batch));
    EXPECT_EQ(batch.size(), 1u);
}

// A producer waiting on a full queue is released when the consumer goes.
TEST(MessageQueue, ProducerWaitingOnAFullQueueEndsWhenTheConsumerGoes) {
    // The limit is one message's cost, so the first push fills the queue and the producer's push
    // blocks.
    quelo::MessageQueue queue(quelo::MessageQueue::cost(numbered(0)));
    ASSERT_TRUE(queue.push(numbered(0)));
    std::atomic<int> result{-1};
    std::thread producer([&] { result = queue.push(numbered(1)) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still -1 after 20 ms means push has not returned.
    EXPECT_EQ(result.load(), -1);
    // drop_consumer wakes the blocked push, which returns false without queuing, so the join can
    // finish.
    queue.drop_consumer();
    producer.join();
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
