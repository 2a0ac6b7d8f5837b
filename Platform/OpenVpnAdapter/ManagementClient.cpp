/*
 * Speaks the daemon's line protocol. Bytes read from the socket go through ManagementLineBuffer
 * into lines, and parseManagementLine classifies each line. ManagementClient then matches every
 * SUCCESS or ERROR line to the oldest queued Reply before passing the message to onMessage.
 * Commands collect in output_ and leave through non-blocking sends, and the watch asks for
 * writability only while unsent bytes remain. Handlers may destroy the client, so each method that
 * calls out first keeps its own copy of alive_ and stops as soon as it reads false.
 */
#include "Platform/OpenVpnAdapter/ManagementClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace halvo {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Keeps empty fields: "a,,b" gives "a", "", "b", and an empty text gives one empty field.
std::vector<std::string> splitCommas(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        out.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Accepts only a whole non-negative decimal: "12" gives 12, while "", "12x", "-1" or a value too
// large for int64 give nullopt.
std::optional<std::int64_t> parseCount(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// The credential named between single quotes: "Need 'Auth' ..." -> "Auth".
std::string quotedName(std::string_view text) {
    const auto open = text.find('\'');
    // A missing opening or closing quote gives an empty name, e.g. "Need 'Auth" gives "".
    if (open == std::string_view::npos) return {};
    const auto close = text.find('\'', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(open + 1, close - open - 1));
}

}  // namespace

// Takes the first prefix that matches, keeps the rest of the line and fills the fields for that
// kind; a line that matches no prefix stays `other`, with the whole line as its text.
ManagementMessage parseManagementLine(std::string_view line) {
    ManagementMessage m;
    struct Prefix {
        std::string_view text;
        ManagementMessage::Kind kind;
    };
    static constexpr Prefix kPrefixes[] = {
        {">STATE:", ManagementMessage::Kind::state},       {">BYTECOUNT:", ManagementMessage::Kind::byteCount},
        {">FATAL:", ManagementMessage::Kind::fatal},       {">PASSWORD:", ManagementMessage::Kind::password},
        {">LOG:", ManagementMessage::Kind::log},           {">HOLD:", ManagementMessage::Kind::hold},
        {">INFO:", ManagementMessage::Kind::info},         {">NEED-OK:", ManagementMessage::Kind::needOk},
        {">NEED-STR:", ManagementMessage::Kind::needOk},   {"SUCCESS:", ManagementMessage::Kind::success},
        {"ERROR:", ManagementMessage::Kind::error},
    };
    std::string_view rest = line;
    for (const Prefix& p : kPrefixes) {
        if (startsWith(line, p.text)) {
            m.kind = p.kind;
            rest = line.substr(p.text.size());
            break;
        }
    }
    // Only command answers have the spaces after the colon trimmed, so "SUCCESS: pid=1" yields the
    // text "pid=1".
    if (m.kind == ManagementMessage::Kind::success || m.kind == ManagementMessage::Kind::error) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }

    switch (m.kind) {
    case ManagementMessage::Kind::state: {
        std::vector<std::string> fields = splitCommas(rest);
        // A state line without a name is demoted to other, and its text stays empty.
        if (fields.size() < 2 || fields[1].empty()) {
            m.kind = ManagementMessage::Kind::other;
            break;
        }
        m.stateName = fields[1];
        if (fields.size() > 2) m.stateDescription = fields[2];
        for (std::size_t i = 3; i < fields.size(); ++i) m.stateDetails.push_back(std::move(fields[i]));
        m.text = std::string(rest);
        break;
    }
    case ManagementMessage::Kind::byteCount: {
        const auto comma = rest.find(',');
        // Both counts must parse: "100,200" gives 100 in and 200 out, while a missing comma or a
        // bad number demotes the line to other, with no text.
        const auto in = comma == std::string_view::npos ? std::nullopt : parseCount(rest.substr(0, comma));
        const auto out = comma == std::string_view::npos ? std::nullopt : parseCount(rest.substr(comma + 1));
        if (!in || !out) {
            m.kind = ManagementMessage::Kind::other;
            break;
        }
        m.bytesIn = *in;
        m.bytesOut = *out;
        m.text = std::string(rest);
        break;
    }
    case ManagementMessage::Kind::password:
        // Only the Need and Verification Failed forms keep their text and credential type; any
        // other password line keeps neither.
        if (startsWith(rest, "Need ")) {
            m.passwordRequest = ManagementMessage::PasswordRequest::need;
            m.passwordType = quotedName(rest);
            m.text = std::string(rest);
        } else if (startsWith(rest, "Verification Failed")) {
            m.passwordRequest = ManagementMessage::PasswordRequest::verificationFailed;
            m.passwordType = quotedName(rest);
            m.text = std::string(rest);
        } else {
            // Auth tokens and the like: secrets, never kept.
            m.passwordRequest = ManagementMessage::PasswordRequest::other;
        }
        break;
    default:
        m.text = std::string(rest);
        break;
    }
    return m;
}

// Appends each newline-free piece to partial_ and emits the line when a newline follows; a
// trailing piece with no newline waits in partial_ for the next call. Once a line would grow past
// kMaximumManagementLine, partial_ is emptied and discarding_ drops everything up to that line's
// newline.
std::vector<std::string> ManagementLineBuffer::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        if (!discarding_) {
            if (partial_.size() + piece.size() > kMaximumManagementLine) {
                partial_.clear();
                discarding_ = true;
            } else {
                partial_.append(piece);
            }
        }
        if (newline == std::string_view::npos) break;
        if (!discarding_) {
            // Strips one carriage return, so lines ending in "\r\n" read the same as lines ending
            // in "\n".
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            lines.push_back(std::move(partial_));
        }
        // Cleared after the move because a moved-from string's contents are unspecified; each
        // newline also ends any discarding.
        partial_.clear();
        discarding_ = false;
        bytes.remove_prefix(newline + 1);
    }
    return lines;
}

// With no valid socket no watch is registered, so the client stays closed and send refuses every
// command.
ManagementClient::ManagementClient(MainLoop& loop, UniqueFd socket, MessageHandler onMessage, ClosedHandler onClosed)
    : loop_(loop), socket_(std::move(socket)), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)) {
    if (socket_.valid()) {
        watch_ = loop_.watchFd(socket_.get(), kFdReadable, [this](std::uint32_t events) { onReady(events); });
    }
}

ManagementClient::~ManagementClient() {
    *alive_ = false;
    watch_.cancel();
}

bool ManagementClient::send(std::string_view command, Reply reply) {
    if (!socket_.valid()) return false;
    // Rejecting every control byte, \r and \n included, keeps a single call from sending a second
    // command line.
    for (unsigned char c : command) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    output_.append(command).push_back('\n');
    // One reply slot per command, in sending order, because answers are matched to the oldest
    // slot.
    replies_.push_back(std::move(reply));
    // If a send inside flush fails, the channel closes and this command's reply is called with
    // false, all before send returns true.
    flush();
    return true;
}

void ManagementClient::onReady(std::uint32_t events) {
    const std::shared_ptr<bool> alive = alive_;
    if (events & kFdWritable) {
        flush();
        // Stops when flush closed the channel or destroyed the client, because readAvailable would
        // touch members.
        if (!*alive || !socket_.valid()) return;
    }
    if (events & (kFdReadable | kFdHangUp | kFdError)) readAvailable();
}

void ManagementClient::readAvailable() {
    const std::shared_ptr<bool> alive = alive_;
    char buffer[8192];
    while (socket_.valid()) {
        // The non-blocking recv lets the loop drain everything buffered and return on EAGAIN
        // without stalling the loop thread.
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            for (const std::string& line : lines_.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                ManagementMessage message = parseManagementLine(line);
                if (message.kind == ManagementMessage::Kind::success ||
                    message.kind == ManagementMessage::Kind::error) {
                    // A SUCCESS or ERROR line with no command outstanding reaches only onMessage.
                    if (!replies_.empty()) {
                        // The reply is popped before it runs, so a command the reply sends queues
                        // behind the ones still waiting.
                        Reply reply = std::move(replies_.front());
                        replies_.pop_front();
                        if (reply) {
                            reply(message.kind == ManagementMessage::Kind::success, message.text);
                            if (!*alive) return;
                        }
                    }
                }
                if (onMessage_) {
                    onMessage_(message);
                    // Stops once the handler destroyed or closed the client; any other lines from
                    // the same read are dropped.
                    if (!*alive || !socket_.valid()) return;
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // n == 0 means the daemon closed its end.
        closeChannel();  // end of stream or a hard error
        return;
    }
}

void ManagementClient::flush() {
    while (socket_.valid() && !output_.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which closes the channel, instead
        // of a SIGPIPE.
        const ssize_t n = ::send(socket_.get(), output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            // A partial send removes only the bytes the kernel took, and the loop retries the
            // rest.
            output_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeChannel();
        return;
    }
    updateWatch();
}

void ManagementClient::updateWatch() {
    // Writability is requested only while bytes wait, so the loop does not keep waking on a socket
    // that is always writable.
    if (watch_.isActive()) watch_.setEvents(kFdReadable | (output_.empty() ? 0u : kFdWritable));
}

void ManagementClient::closeChannel() {
    if (!socket_.valid()) return;
    const std::shared_ptr<bool> alive = alive_;
    // The watch and socket go first, so isOpen is false and send refuses new commands while the
    // replies below run.
    watch_.cancel();
    socket_.reset();
    output_.clear();
    // Taken into a local deque before any reply runs, and replies_ is then cleared so it is left
    // in a known empty state.
    std::deque<Reply> pending = std::move(replies_);
    replies_.clear();
    for (Reply& reply : pending) {
        if (reply) {
            reply(false, {});
            if (!*alive) return;
        }
    }
    if (onClosed_) {
        // Moved out before the call so onClosed runs at most once, and the call stays valid even
        // if the handler destroys the client.
        ClosedHandler closed = std::move(onClosed_);
        closed();
    }
}

}  // namespace halvo
