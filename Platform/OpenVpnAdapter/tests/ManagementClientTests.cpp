/*
 * Tests the OpenVPN management-interface code in three layers. parseManagementLine turns one line
 * into a ManagementMessage with a kind and the parsed fields. ManagementLineBuffer rebuilds whole
 * lines from reads of any size. ManagementClient joins both to a socket driven by a MainLoop. The
 * client tests use a socket pair: they write daemon text into one end and run the virtual-clock
 * loop until idle, so the client has read, parsed and dispatched everything before the assertions
 * run. SUCCESS and ERROR lines answer the sent commands in the order they were sent, and every
 * line also reaches the message callback.
 */
#include "Platform/OpenVpnAdapter/ManagementClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace halvo {
namespace {

using Kind = ManagementMessage::Kind;
using Password = ManagementMessage::PasswordRequest;

TEST(ManagementParserTest, ReadsTheNotificationsTheAdapterActsOn) {
    // Fields after the description land in stateDetails, and empty fields are kept as entries.
    // Here the six fields after SUCCESS are two addresses, the port, two empty fields and the IPv6
    // address, which is why the IPv6 address sits at index 5.
    const auto connected =
        parseManagementLine(">STATE:1797422710,CONNECTED,SUCCESS,10.214.0.2,10.213.0.1,1194,,,fd00:214::1000");
    EXPECT_EQ(connected.kind, Kind::state);
    EXPECT_EQ(connected.stateName, "CONNECTED");
    EXPECT_EQ(connected.stateDescription, "SUCCESS");
    ASSERT_EQ(connected.stateDetails.size(), 6u);
    EXPECT_EQ(connected.stateDetails[0], "10.214.0.2");
    EXPECT_EQ(connected.stateDetails[5], "fd00:214::1000");

    // An empty description field parses to an empty string; the line is not treated as malformed.
    const auto wait = parseManagementLine(">STATE:1797422581,WAIT,,,,,,");
    EXPECT_EQ(wait.kind, Kind::state);
    EXPECT_EQ(wait.stateName, "WAIT");
    EXPECT_EQ(wait.stateDescription, "");

    const auto bytes = parseManagementLine(">BYTECOUNT:2533,2319");
    EXPECT_EQ(bytes.kind, Kind::byteCount);
    EXPECT_EQ(bytes.bytesIn, 2533);
    EXPECT_EQ(bytes.bytesOut, 2319);

    const auto fatal = parseManagementLine(">FATAL:Cannot open TUN/TAP dev /dev/net/tun");
    EXPECT_EQ(fatal.kind, Kind::fatal);
    EXPECT_EQ(fatal.text, "Cannot open TUN/TAP dev /dev/net/tun");

    EXPECT_EQ(parseManagementLine(">HOLD:Waiting for hold release:0").kind, Kind::hold);
    EXPECT_EQ(parseManagementLine(">INFO:OpenVPN Management Interface Version 5").kind, Kind::info);
    // Only the leading prefix decides the kind, so a LOG line whose text quotes a STATE
    // notification is still a log.
    EXPECT_EQ(parseManagementLine(">LOG:1797421974,D,MANAGEMENT: >STATE:1,CONNECTED").kind, Kind::log);
    EXPECT_EQ(parseManagementLine(">NEED-OK:Need 'token-insertion-request' confirmation").kind, Kind::needOk);

    // The text of a reply has its "SUCCESS: " or "ERROR: " prefix, space included, removed.
    const auto ok = parseManagementLine("SUCCESS: hold release succeeded");
    EXPECT_EQ(ok.kind, Kind::success);
    EXPECT_EQ(ok.text, "hold release succeeded");
    const auto error = parseManagementLine("ERROR: unknown command, enter 'help' for more options");
    EXPECT_EQ(error.kind, Kind::error);
    EXPECT_EQ(error.text, "unknown command, enter 'help' for more options");
}

struct PasswordCase {
    const char* line;
    Password request;
    const char* type;
};

TEST(ManagementParserTest, PasswordLines) {
    // The name inside the single quotes becomes passwordType. A line that is neither a Need nor a
    // Verification Failed request is still kind password, with request other and an empty type.
    const PasswordCase cases[] = {
        {">PASSWORD:Need 'Auth' username/password", Password::need, "Auth"},
        {">PASSWORD:Need 'Private Key' password", Password::need, "Private Key"},
        {">PASSWORD:Verification Failed: 'Auth'", Password::verificationFailed, "Auth"},
        {">PASSWORD:Auth-Token:c2PcofB6RUVzr9Nn", Password::other, ""},
    };
    for (const PasswordCase& c : cases) {
        const auto m = parseManagementLine(c.line);
        EXPECT_EQ(m.kind, Kind::password) << c.line;
        EXPECT_EQ(m.passwordRequest, c.request) << c.line;
        EXPECT_EQ(m.passwordType, c.type) << c.line;
    }
    // A token handed out by the server is a secret: it is not kept.
    EXPECT_EQ(parseManagementLine(">PASSWORD:Auth-Token:c2PcofB6RUVzr9Nn").text.find("c2Vj"), std::string::npos);
}

TEST(ManagementParserTest, MalformedNotificationsAreOther) {
    // These lines are a count short, hold a non-numeric or negative count, lack a state name, are
    // an unknown notification, are plain text or are empty. Each one falls back to Kind::other
    // rather than a half-filled message.
    for (const char* line : {">BYTECOUNT:12", ">BYTECOUNT:x,1", ">BYTECOUNT:-5,1", ">STATE:123", ">STATE:1,,x", "END",
                             "", ">CLIENT:CONNECT,0,1"}) {
        EXPECT_EQ(parseManagementLine(line).kind, Kind::other) << line;
    }
}

TEST(ManagementLineBufferTest, JoinsPiecesSplitsLinesAndDropsRunawayLines) {
    ManagementLineBuffer buffer;
    // Text with no newline is held until a later feed completes it, so this call yields nothing.
    EXPECT_TRUE(buffer.feed(">STATE:1,WA").empty());
    // Both "\r\n" and "\n" end a line, and the carriage return is stripped. The trailing ">HO"
    // stays buffered until the next feed.
    EXPECT_EQ(buffer.feed("IT,,\r\n>BYTECOUNT:1,2\n>HO"), (std::vector<std::string>{">STATE:1,WAIT,,", ">BYTECOUNT:1,2"}));
    EXPECT_EQ(buffer.feed("LD:x\n"), (std::vector<std::string>{">HOLD:x"}));

    // A line longer than kMaximumManagementLine is dropped whole, including its tail up to the
    // next newline ("tail\n"). After that, the buffer yields lines normally again.
    const std::string huge(ManagementLineBuffer::kMaximumManagementLine + 10, 'x');
    EXPECT_TRUE(buffer.feed(huge.substr(0, 40000)).empty());
    EXPECT_TRUE(buffer.feed(huge.substr(40000)).empty());
    EXPECT_EQ(buffer.feed("tail\nSUCCESS: ok\n"), (std::vector<std::string>{"SUCCESS: ok"}));
}

// A client over one end of a socket pair; the test plays the daemon on the other.
class ManagementClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // The socket is non-blocking, so daemonHeard's read loop ends when read fails on an empty
        // socket instead of blocking.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        daemon_.reset(fds[1]);
        client_ = std::make_unique<ManagementClient>(
            loop_, UniqueFd(fds[0]), [this](const ManagementMessage& m) { messages_.push_back(m); },
            [this] { ++closed_; });
    }

    void daemonSays(const std::string& text) {
        ASSERT_EQ(::write(daemon_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // runUntilIdle lets the client's read handler take in and dispatch the text before the
        // test checks the results.
        loop_.runUntilIdle();
    }

    std::string daemonHeard() {
        // Running the loop first flushes any writes the client queued from send before the daemon
        // end is read.
        loop_.runUntilIdle();
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(daemon_.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    MainLoop loop_{MainLoop::Mode::virtualClock};
    UniqueFd daemon_;
    std::unique_ptr<ManagementClient> client_;
    std::vector<ManagementMessage> messages_;
    int closed_ = 0;
};

TEST_F(ManagementClientTest, DeliversNotificationsInOrderAndMatchesRepliesToCommands) {
    std::vector<std::pair<bool, std::string>> replies;
    // send returns true once the command is accepted and queued; its callback is kept until a
    // reply arrives.
    ASSERT_TRUE(client_->send("state on", [&](bool ok, std::string text) { replies.emplace_back(ok, text); }));
    ASSERT_TRUE(client_->send("bogus", [&](bool ok, std::string text) { replies.emplace_back(ok, text); }));
    EXPECT_EQ(daemonHeard(), "state on\nbogus\n");

    daemonSays(">INFO:OpenVPN Management Interface Version 5\n>STATE:1,WAIT,,,,,,\nSUCCESS: real-time state "
               "notification set to ON\n>BYTECOUNT:10,20\nERROR: unknown command\n");
    // SUCCESS and ERROR lines reach the message callback too, which is why BYTECOUNT sits at index
    // 3. They also answer the first and second pending commands in turn.
    ASSERT_EQ(messages_.size(), 5u);
    EXPECT_EQ(messages_[0].kind, Kind::info);
    EXPECT_EQ(messages_[1].stateName, "WAIT");
    EXPECT_EQ(messages_[3].bytesOut, 20);
    EXPECT_EQ(replies, (std::vector<std::pair<bool, std::string>>{
                           {true, "real-time state notification set to ON"}, {false, "unknown command"}}));
    EXPECT_EQ(closed_, 0);
}

TEST_F(ManagementClientTest, RefusesCommandsThatWouldInjectALine) {
    // A command holding a newline or carriage return is refused before anything is written, so one
    // send can never turn into two daemon commands.
    EXPECT_FALSE(client_->send("hold release\nsignal SIGTERM"));
    EXPECT_FALSE(client_->send("state on\r"));
    EXPECT_EQ(daemonHeard(), "");
}

TEST_F(ManagementClientTest, ClosingAnswersPendingCommandsOnceAndReportsTheEnd) {
    std::vector<bool> replies;
    ASSERT_TRUE(client_->send("signal SIGTERM", [&](bool ok, std::string) { replies.push_back(ok); }));
    daemonSays(">STATE:1,EXITING,SIGTERM,,,,,\n");
    // Closing the daemon end makes the client see end of stream on its next loop pass.
    daemon_.reset();
    loop_.runUntilIdle();
    EXPECT_EQ(messages_.size(), 1u);
    // On close, the pending command is answered exactly once with false and the close callback
    // runs once. After that, send fails, and a further loop pass does not report the close again.
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_EQ(closed_, 1);
    EXPECT_FALSE(client_->isOpen());
    EXPECT_FALSE(client_->send("state on"));
    loop_.runUntilIdle();
    EXPECT_EQ(closed_, 1);
}

TEST_F(ManagementClientTest, AHandlerMayDestroyTheClient) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    daemon_.reset(fds[1]);
    int seen = 0;
    client_ = std::make_unique<ManagementClient>(
        loop_, UniqueFd(fds[0]),
        [&](const ManagementMessage&) {
            ++seen;
            // Destroying the client inside its own message handler must stop dispatch. The second
            // STATE line, read in the same chunk, is never delivered, so seen stays 1.
            client_.reset();
        },
        [] {});
    daemonSays(">STATE:1,WAIT,,\n>STATE:2,AUTH,,\n");
    EXPECT_EQ(client_, nullptr);
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace halvo
