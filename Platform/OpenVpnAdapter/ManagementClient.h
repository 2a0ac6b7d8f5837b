#pragma once

// The openvpn daemon's management channel: a line protocol over a Unix
// socket. The daemon sends real-time notifications (lines starting with
// '>') at any time and answers each command with one "SUCCESS: ..." or
// "ERROR: ..." line; we send one command per line.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

struct ManagementMessage {
    enum class Kind {
        state,      // >STATE:time,NAME,description,...
        byteCount,  // >BYTECOUNT:in,out
        fatal,      // >FATAL:text
        password,   // >PASSWORD:...
        log,        // >LOG:time,flags,text
        hold,       // >HOLD:text
        info,       // >INFO:text
        needOk,     // >NEED-OK:... / >NEED-STR:...
        success,    // SUCCESS: text (answer to a command)
        error,      // ERROR: text (answer to a command)
        other,      // any other line, or a notification we do not read
    };
    enum class PasswordRequest {
        none,
        need,                // "Need 'Auth' username/password", "Need 'Private Key' password"
        verificationFailed,  // "Verification Failed: 'Auth'"
        other,               // e.g. an auth token the server handed out (text dropped)
    };

    Kind kind = Kind::other;
    // The text after the prefix. Dropped for password lines that may carry a
    // secret (auth tokens).
    std::string text;

    // state
    std::string stateName;
    std::string stateDescription;
    // The fields after the description (addresses of a CONNECTED state).
    std::vector<std::string> stateDetails;
    // byteCount
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    // password: what is asked and for which credential ("Auth", "Private Key")
    PasswordRequest passwordRequest = PasswordRequest::none;
    std::string passwordType;
};

// Parses one line (without its line end).
[[nodiscard]] ManagementMessage parseManagementLine(std::string_view line);

// Splits a byte stream into lines ("\n" or "\r\n"). A line longer than
// kMaximumManagementLine is dropped whole, so a runaway peer cannot grow
// our buffer.
class ManagementLineBuffer {
public:
    static constexpr std::size_t kMaximumManagementLine = 64 * 1024;
    // Appends bytes and returns the lines completed by them.
    [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);

private:
    std::string partial_;
    bool discarding_ = false;
};

// The client side of the management channel over a connected socket, driven
// by a MainLoop (loop thread only). Messages are handed to `onMessage` in
// order; `onClosed` runs once when the daemon closes the channel or it
// fails. A handler may destroy the client.
class ManagementClient {
public:
    using MessageHandler = std::function<void(const ManagementMessage&)>;
    using ClosedHandler = std::function<void()>;
    // The daemon's answer to one command: true for SUCCESS, with its text.
    // Commands still unanswered when the channel closes get false and "".
    using Reply = std::function<void(bool success, std::string text)>;

    ManagementClient(MainLoop& loop, UniqueFd socket, MessageHandler onMessage, ClosedHandler onClosed);
    ~ManagementClient();
    ManagementClient(const ManagementClient&) = delete;
    ManagementClient& operator=(const ManagementClient&) = delete;

    // Queues one command. False (and nothing sent) when the channel is
    // closed or the command holds a line end or another control character.
    bool send(std::string_view command, Reply reply = {});

    [[nodiscard]] bool isOpen() const noexcept { return socket_.valid(); }

private:
    void onReady(std::uint32_t events);
    void readAvailable();
    void flush();
    void closeChannel();
    void updateWatch();

    MainLoop& loop_;
    UniqueFd socket_;
    FdWatch watch_;
    MessageHandler onMessage_;
    ClosedHandler onClosed_;
    ManagementLineBuffer lines_;
    std::string output_;
    std::deque<Reply> replies_;
    // Cleared by the destructor so a handler that destroys us is noticed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvo
