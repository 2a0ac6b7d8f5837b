/*
 * Encodes and decodes the control messages carried inside frames, in both directions. Writer
 * builds a body behind four reserved header bytes using big-endian integers, raw IEEE doubles,
 * one-byte flags and 4-byte length-prefixed texts and byte strings; finish() then fills in the
 * header or refuses a body over the cap. Reader walks a received body with the same layouts,
 * turning any overrun or bad flag into a sticky failure, and finishRead() rejects a failed or not
 * fully consumed body as malformed. Each message starts with a one-byte type, and each decoder
 * reads its fields in the order the matching encoder writes them.
 */
#include "Platform/NetworkExtension/ExtensionMessages.h"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform/NetworkExtension/ExtensionFrame.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {
namespace {

// ---- writing ---------------------------------------------------------------------

class Writer {
public:
    // The first four bytes are reserved for the frame header, which finish() fills in once the
    // body length is known.
    Writer() { out_.resize(kExtensionFrameHeaderBytes); }

    void u8(std::uint8_t value) { out_.push_back(value); }
    void flag(bool value) { u8(value ? 1 : 0); }
    // Big-endian, most significant byte first: 0x01020304 is written as 01 02 03 04.
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    void u64(std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    // Signed values are written as their two's-complement bits, so -1 becomes FF FF FF FF.
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    // A double travels as its raw 64-bit pattern, so NaN and infinities round-trip unchanged.
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    // A 4-byte length then the bytes; when they would push the body past the cap, nothing is
    // written and the writer is marked too large, which finish() reports.
    void bytes(std::span<const std::uint8_t> data) {
        if (!fits(data.size())) return;
        u32(static_cast<std::uint32_t>(data.size()));
        out_.insert(out_.end(), data.begin(), data.end());
    }
    void text(std::string_view value) {
        bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    }
    // Layout: presence flag, then domain text, 64-bit code and description text; an absent error
    // is the single byte 0.
    void error(const std::optional<ProviderError>& value) {
        flag(value.has_value());
        if (!value) return;
        text(value->domain);
        i64(value->code);
        text(value->description);
    }

    // Rvalue-qualified because it moves the buffer out. A flagged overflow or a body over the cap
    // gives kExtensionFrameTooLarge; otherwise a body of 300 bytes gets the header 00 00 01 2C.
    Result<std::vector<std::uint8_t>> finish() && {
        const std::size_t body = out_.size() - kExtensionFrameHeaderBytes;
        if (tooLarge_ || body > kMaximumExtensionFrameBytes)
            return failure(extensionChannelError(kExtensionFrameTooLarge, "The message is too large to send."));
        std::vector<std::uint8_t> header;
        appendFrameHeader(header, body);
        // The header overwrites the four bytes reserved by the constructor.
        std::memcpy(out_.data(), header.data(), kExtensionFrameHeaderBytes);
        return std::move(out_);
    }

private:
    // Stops copying once the body can no longer fit, so an oversized
    // message costs no more than the cap.
    bool fits(std::size_t more) {
        // Testing `more` alone first keeps the sum below from wrapping around; once set, tooLarge_
        // stays set, so later writes are skipped too.
        if (tooLarge_ || more > kMaximumExtensionFrameBytes ||
            out_.size() - kExtensionFrameHeaderBytes + more > kMaximumExtensionFrameBytes) {
            tooLarge_ = true;
            return false;
        }
        return true;
    }

    std::vector<std::uint8_t> out_;
    bool tooLarge_ = false;
};

// Layout: entry count, then for each entry its key text, a kind tag (0 text, 1 number, 2 Boolean)
// and the value in that kind's encoding.
void writeOptions(Writer& w, const ProviderStartOptions& options) {
    w.u32(static_cast<std::uint32_t>(options.size()));
    for (const auto& [key, value] : options) {
        w.text(key);
        switch (value.kind()) {
        case StartOptionValue::Kind::text:
            w.u8(0);
            w.text(*value.textValue());
            break;
        case StartOptionValue::Kind::number:
            w.u8(1);
            w.f64(*value.numberValue());
            break;
        case StartOptionValue::Kind::boolean:
            w.u8(2);
            w.flag(*value.booleanValue());
            break;
        }
    }
}

// ---- reading ---------------------------------------------------------------------

class Reader {
public:
    // Holds a view of the body, which must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> body) : data_(body) {}

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] bool atEnd() const { return position_ == data_.size(); }
    [[nodiscard]] std::size_t remaining() const { return data_.size() - position_; }

    // Every read goes through need(): once a read runs past the end, failed_ sticks and later
    // reads return zero or empty values, so decoders read on and check failed() once at the end.
    std::uint8_t u8() {
        if (!need(1)) return 0;
        return data_[position_++];
    }
    // Only 0 and 1 are accepted; any other byte fails the read, so each flag has exactly one
    // encoding.
    bool flag() {
        const std::uint8_t value = u8();
        if (value > 1) failed_ = true;
        return value == 1;
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | data_[position_++];
        return value;
    }
    std::uint64_t u64() {
        if (!need(8)) return 0;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | data_[position_++];
        return value;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    // The inverse of Writer::f64: the 64 bits are taken as the double's pattern.
    double f64() { return std::bit_cast<double>(u64()); }
    // The declared length is checked against what remains before anything is allocated, so a
    // claimed 4 GiB length in a small body fails at once.
    std::vector<std::uint8_t> bytes() {
        const std::uint32_t length = u32();
        if (!need(length)) return {};
        std::vector<std::uint8_t> value(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                                        data_.begin() + static_cast<std::ptrdiff_t>(position_ + length));
        position_ += length;
        return value;
    }
    std::string text() {
        const std::uint32_t length = u32();
        if (!need(length)) return {};
        std::string value(reinterpret_cast<const char*>(data_.data()) + position_, length);
        position_ += length;
        return value;
    }
    // Mirrors Writer::error: a presence flag, then domain, code and description.
    std::optional<ProviderError> error() {
        if (!flag()) return std::nullopt;
        ProviderError value;
        value.domain = text();
        value.code = i64();
        value.description = text();
        return value;
    }
    void fail() { failed_ = true; }

private:
    // Comparing with remaining() rather than adding count to position_ keeps a length near 4 GiB
    // from wrapping.
    bool need(std::size_t count) {
        if (failed_ || remaining() < count) {
            failed_ = true;
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

// For example malformed("empty body") reads "Malformed control message: empty body."
PlatformError malformed(std::string what) {
    return extensionChannelError(kExtensionFrameMalformed, "Malformed control message: " + std::move(what) + ".");
}

// The smallest encoded option entry: empty key, kind, Boolean.
constexpr std::size_t kSmallestOptionEntry = 4 + 1 + 1;

// Reads what writeOptions() wrote; nullopt, with the reader failed, when the count is implausible,
// a tag is unknown, a value is cut short or a key repeats.
std::optional<ProviderStartOptions> readOptions(Reader& r) {
    const std::uint32_t count = r.u32();
    // A count the remaining bytes cannot hold is refused before any work.
    if (r.failed() || count > r.remaining() / kSmallestOptionEntry) {
        // For example, with 60 bytes left at most 10 entries of 6 bytes can fit, so a count of 11
        // fails before any entry is read.
        r.fail();
        return std::nullopt;
    }
    ProviderStartOptions options;
    for (std::uint32_t i = 0; i < count && !r.failed(); ++i) {
        std::string key = r.text();
        const std::uint8_t kind = r.u8();
        std::optional<StartOptionValue> value;
        switch (kind) {
        case 0:
            value = StartOptionValue::text(r.text());
            break;
        case 1:
            value = StartOptionValue::number(r.f64());
            break;
        case 2:
            value = StartOptionValue::boolean(r.flag());
            break;
        // An unknown tag leaves value empty; failing here keeps the dereference of value below
        // from being reached.
        default:
            r.fail();
            break;
        }
        if (r.failed()) break;
        // A repeated key fails the whole read rather than keeping either value.
        if (!options.emplace(std::move(key), std::move(*value)).second) r.fail();  // repeated key
    }
    if (r.failed()) return std::nullopt;
    return options;
}

// Every overrun or bad flag is reported as cut short, and leftover bytes are refused, so each
// message has exactly one accepted length.
template <typename Message>
Result<Message> finishRead(Reader& r, Message message, const char* what) {
    if (r.failed()) return failure(malformed(std::string(what) + " cut short or out of range"));
    if (!r.atEnd()) return failure(malformed(std::string(what) + " followed by extra bytes"));
    return message;
}

}  // namespace

// The first body byte is the message type; the remaining fields follow the order in which
// decodeAppToExtension() reads them. Any alternative other than start and stop is written as a
// provider message: id, wants-reply flag and data.
Result<std::vector<std::uint8_t>> encodeFrame(const AppToExtensionMessage& message) {
    Writer w;
    std::visit(
        [&w](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, StartTunnelRequest>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::start));
                // A presence flag before the options lets a start with no options differ from one
                // with an empty set.
                w.flag(m.options.has_value());
                if (m.options) writeOptions(w, *m.options);
            } else if constexpr (std::is_same_v<M, StopTunnelRequest>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::stop));
                w.i32(m.reason);
            } else {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::providerMessage));
                w.u64(m.id);
                w.flag(m.wantsReply);
                w.bytes(m.data);
            }
        },
        message);
    return std::move(w).finish();
}

// Same scheme for the extension's messages; any alternative not named by an earlier branch is
// written as a network-settings change.
Result<std::vector<std::uint8_t>> encodeFrame(const ExtensionToAppMessage& message) {
    Writer w;
    std::visit(
        [&w](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, StartTunnelDone>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::startDone));
                w.error(m.error);
            } else if constexpr (std::is_same_v<M, StopTunnelDone>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::stopDone));
            } else if constexpr (std::is_same_v<M, ProviderMessageReply>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::reply));
                w.u64(m.id);
                w.flag(m.data.has_value());
                if (m.data) w.bytes(*m.data);
            } else if constexpr (std::is_same_v<M, TunnelCancelled>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::cancel));
                w.error(m.error);
            } else if constexpr (std::is_same_v<M, ReassertingChanged>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::reasserting));
                w.flag(m.reasserting);
            } else if constexpr (std::is_same_v<M, ServiceGreeting>) {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::greeting));
                w.flag(m.admitted);
                w.text(m.reason);
                w.text(m.message);
                w.flag(m.busy);
            } else {
                w.u8(static_cast<std::uint8_t>(ExtensionMessageType::networkSettings));
                w.flag(m.settings.has_value());
                // The settings travel as compact JSON text (indent -1, non-ASCII left as UTF-8)
                // behind a presence flag.
                if (m.settings) {
                    // Texts come from the tunnel's peer; invalid UTF-8 is
                    // replaced rather than letting the encoder throw.
                    w.text(m.settings->toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                }
            }
        },
        message);
    return std::move(w).finish();
}

// An empty body fails at the type byte, and an unknown type is reported with its number. Each case
// reads fields in the order encodeFrame() writes them and leaves overruns and trailing bytes to
// finishRead().
Result<AppToExtensionMessage> decodeAppToExtension(std::span<const std::uint8_t> body) {
    Reader r(body);
    const auto type = static_cast<ExtensionMessageType>(r.u8());
    if (r.failed()) return failure(malformed("empty body"));
    switch (type) {
    case ExtensionMessageType::start: {
        StartTunnelRequest m;
        // Present but malformed options have already failed the reader, so finishRead() reports
        // the whole start as cut short.
        if (r.flag()) m.options = readOptions(r);
        return finishRead<AppToExtensionMessage>(r, std::move(m), "start");
    }
    case ExtensionMessageType::stop: {
        StopTunnelRequest m;
        m.reason = r.i32();
        return finishRead<AppToExtensionMessage>(r, m, "stop");
    }
    case ExtensionMessageType::providerMessage: {
        ProviderMessageRequest m;
        m.id = r.u64();
        m.wantsReply = r.flag();
        // The data is taken whole by its declared length; nothing may follow it.
        m.data = r.bytes();
        return finishRead<AppToExtensionMessage>(r, std::move(m), "provider message");
    }
    default:
        return failure(malformed("unknown type " + std::to_string(static_cast<int>(type)) + " from the application"));
    }
}

Result<ExtensionToAppMessage> decodeExtensionToApp(std::span<const std::uint8_t> body) {
    Reader r(body);
    const auto type = static_cast<ExtensionMessageType>(r.u8());
    if (r.failed()) return failure(malformed("empty body"));
    switch (type) {
    case ExtensionMessageType::startDone: {
        StartTunnelDone m;
        m.error = r.error();
        return finishRead<ExtensionToAppMessage>(r, std::move(m), "start done");
    }
    case ExtensionMessageType::stopDone:
        return finishRead<ExtensionToAppMessage>(r, StopTunnelDone{}, "stop done");
    case ExtensionMessageType::reply: {
        ProviderMessageReply m;
        m.id = r.u64();
        // The reply's data is read only when its flag is set, so absent data stays distinct from
        // an empty byte string.
        if (r.flag()) m.data = r.bytes();
        return finishRead<ExtensionToAppMessage>(r, std::move(m), "reply");
    }
    case ExtensionMessageType::cancel: {
        TunnelCancelled m;
        m.error = r.error();
        return finishRead<ExtensionToAppMessage>(r, std::move(m), "cancel");
    }
    case ExtensionMessageType::reasserting: {
        ReassertingChanged m;
        m.reasserting = r.flag();
        return finishRead<ExtensionToAppMessage>(r, m, "reasserting");
    }
    case ExtensionMessageType::networkSettings: {
        NetworkSettingsChanged m;
        // The settings text is checked in three steps, each with its own error: it must be
        // complete, parse as JSON, and have the settings shape; finishRead() then checks for
        // trailing bytes.
        if (r.flag()) {
            const std::string text = r.text();
            if (r.failed()) return failure(malformed("network settings cut short"));
            auto json = parseOutsideJson(text);
            if (!json) return failure(malformed("network settings are not JSON"));
            m.settings = PacketTunnelNetworkSettings::fromJSON(*json);
            if (!m.settings) return failure(malformed("network settings of the wrong shape"));
        }
        return finishRead<ExtensionToAppMessage>(r, std::move(m), "network settings");
    }
    // Field order matches the encoder: admitted, reason, message, busy.
    case ExtensionMessageType::greeting: {
        ServiceGreeting m;
        m.admitted = r.flag();
        m.reason = r.text();
        m.message = r.text();
        m.busy = r.flag();
        return finishRead<ExtensionToAppMessage>(r, std::move(m), "greeting");
    }
    // A known type sent in the wrong direction lands here too, as the switch names only the
    // extension's messages.
    default:
        return failure(malformed("unknown type " + std::to_string(static_cast<int>(type)) + " from the extension"));
    }
}

}  // namespace halvo
