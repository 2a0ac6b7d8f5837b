/*
 * Drives ConsoleInput over real descriptors on a virtual-clock MainLoop and records each handler
 * call as a tagged string in events_, so each test compares one ordered list of events.
 * readThroughPipe fills a pipe and closes its write end before reading, so the input sees all the
 * data and then end of file. readAll builds the handlers, starts the input and turns the loop
 * until the input reports it is finished. The cases cover LF and CR LF breaks, a line over
 * kMaxLineBytes, a regular file, and stop() called from inside a handler.
 */
#include "App/Console/ConsoleInput.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo {
namespace {

class ConsoleInputTest : public ::testing::Test {
protected:
    // Reads `fd` to its end on the virtual loop.
    void readAll(int fd) {
        // Each handler appends a distinct prefix, so lines, the too-long signal and the end
        // interleave in one vector in the order they were called.
        ConsoleInput::Handlers handlers;
        handlers.onLine = [this](std::string line) { events_.push_back("line:" + line); };
        handlers.onTooLong = [this] { events_.push_back("too long"); };
        handlers.onEnd = [this] { events_.push_back("end"); };
        auto input = ConsoleInput::make(fd, std::move(handlers), loop_);
        input->start();
        // At most 1000 idle passes bound the wait, so a reader that never finishes fails the
        // expectation below instead of hanging the test.
        for (int i = 0; i < 1000 && !input->isFinished(); ++i) loop_.runUntilIdle();
        EXPECT_TRUE(input->isFinished());
    }

    // Writes `text` into a pipe, closes its writing end and reads it all.
    void readThroughPipe(const std::string& text) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd readEnd(fds[0]);
        {
            // The write end closes at the end of this block, so the reader gets end of file right
            // after the text; the text must fit in the pipe buffer because nothing reads while it
            // is written.
            UniqueFd writeEnd(fds[1]);
            ASSERT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
        readAll(readEnd.get());
    }

    MainLoop loop_{MainLoop::Mode::virtualClock};
    std::vector<std::string> events_;
};

TEST_F(ConsoleInputTest, SplitsLinesAndEndsOnce) {
    struct Case {
        std::string text;
        std::vector<std::string> events;
    };
    // Expected results: empty input yields only "end", and "\n\n" yields two empty lines before
    // it.
    const Case cases[] = {
        {"", {"end"}},
        {"a\nb\n", {"line:a", "line:b", "end"}},
        {"a\r\nb", {"line:a", "line:b", "end"}},  // CR LF, and a last line without break
        {"\n\n", {"line:", "line:", "end"}},
    };
    for (const auto& c : cases) {
        // events_ belongs to the fixture and is shared by every case, so it is emptied before each
        // one.
        events_.clear();
        readThroughPipe(c.text);
        EXPECT_EQ(events_, c.events) << c.text;
    }
}

TEST_F(ConsoleInputTest, SkipsALineThatIsTooLongAndGoesOn) {
    // Longer than a pipe holds: a writer thread keeps it filled.
    const std::string text = "first\n" + std::string(ConsoleInput::kMaxLineBytes + 10, 'x') + "\nlast\n";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    // The thread owns the write end; closing it when the thread returns gives the reader end of
    // file. A failed write stops the loop so the thread cannot spin.
    std::thread writer([fd = fds[1], &text] {
        UniqueFd writeEnd(fd);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(writeEnd.get(), text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    });
    ConsoleInput::Handlers handlers;
    handlers.onLine = [this](std::string line) { events_.push_back("line:" + line); };
    handlers.onTooLong = [this] { events_.push_back("too long"); };
    handlers.onEnd = [this] { events_.push_back("end"); };
    auto input = ConsoleInput::make(readEnd.get(), std::move(handlers), loop_);
    input->start();
    // The real descriptor is read as data comes; runUntil waits for it.
    EXPECT_TRUE(loop_.runUntil([&] { return input->isFinished(); }, std::chrono::seconds(30)));
    writer.join();
    EXPECT_EQ(events_, (std::vector<std::string>{"line:first", "too long", "line:last", "end"}));
}

TEST_F(ConsoleInputTest, ReadsARegularFileThatCannotBeWatched) {
    char name[] = "/tmp/halvo-console-input-XXXXXX";
    UniqueFd file(::mkstemp(name));
    ASSERT_TRUE(file);
    ::unlink(name);
    const std::string text = "one\ntwo";
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The write left the offset at the end; rewinding lets the reader start at the first byte.
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    readAll(file.get());
    EXPECT_EQ(events_, (std::vector<std::string>{"line:one", "line:two", "end"}));
}

TEST_F(ConsoleInputTest, StoppedInputCallsNothingMore) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    std::shared_ptr<ConsoleInput> input;
    ConsoleInput::Handlers handlers;
    // input is captured by reference because it is assigned only after make returns, before any
    // line can arrive. onTooLong is left unset here.
    handlers.onLine = [&](std::string line) {
        events_.push_back("line:" + line);
        input->stop();  // the first line ends the reading
    };
    handlers.onEnd = [this] { events_.push_back("end"); };
    input = ConsoleInput::make(readEnd.get(), std::move(handlers), loop_);
    input->start();
    const std::string text = "a\nb\n";
    ASSERT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the write end makes end of file available, yet the expected list has no "end",
    // because stop() came first.
    writeEnd.reset();
    loop_.runUntilIdle();
    EXPECT_EQ(events_, (std::vector<std::string>{"line:a"}));
}

}  // namespace
}  // namespace halvo
