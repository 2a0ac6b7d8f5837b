/*
 * Tests the wire format between the application and its extension. Each message is encoded by
 * encodeFrame into a length-prefixed frame, bodyOf checks and strips the header, and
 * decodeAppToExtension or decodeExtensionToApp must give back exactly what was sent. Bodies built
 * by hand with concat, u32, u64 and text, all most significant byte first, give the decoders
 * broken input that must come back as the channel's malformed-frame error. The FrameReader tests
 * cut one stream of frames into reads of different sizes, and check that a bad header fails the
 * reader for good.
 */
#include "Platform/NetworkExtension/ExtensionMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/NetworkExtension/ExtensionFrame.h"

namespace halvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The body of an encoded frame (the header stripped and checked).
Bytes bodyOf(const Bytes& frame) {
    // EXPECT rather than ASSERT, because an ASSERT cannot return early from a function that
    // returns Bytes.
    EXPECT_GE(frame.size(), kExtensionFrameHeaderBytes);
    // The first four header bytes hold the body length, most significant first: {0, 0, 1, 2} reads
    // as 258.
    const std::size_t length = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                               (std::size_t{frame[2]} << 8) | std::size_t{frame[3]};
    // The stated length must equal the bytes after the header, so a frame with a short body or
    // extra trailing bytes fails here.
    EXPECT_EQ(length, frame.size() - kExtensionFrameHeaderBytes);
    return Bytes(frame.begin() + kExtensionFrameHeaderBytes, frame.end());
}

// Joins byte pieces in the given order, to build the hand-written bodies below.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// Big-endian, the same order bodyOf reads: 0x01020304 becomes {1, 2, 3, 4}.
Bytes u32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// A text is a 32-bit length followed by its raw bytes, with no terminator: text("k") is {0, 0, 0,
// 1, 'k'}.
Bytes text(std::string_view s) { return concat({u32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }
// The high 32 bits come first, then the low 32 bits.
Bytes u64(std::uint64_t v) { return concat({u32(std::uint32_t(v >> 32)), u32(std::uint32_t(v))}); }

// Fills the optional parts of the settings so the round trip covers nested structures, route lists
// and string lists.
PacketTunnelNetworkSettings sampleSettings() {
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "198.51.100.7";
    IPv4Settings ipv4;
    ipv4.addresses = {"10.8.0.2"};
    ipv4.subnetMasks = {"255.255.255.0"};
    ipv4.includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    // Present but empty, not nullopt, so the round trip must keep an empty list apart from a
    // missing one.
    ipv4.excludedRoutes = std::vector<IPv4Route>{};
    settings.ipv4Settings = ipv4;
    DNSSettings dns;
    dns.servers = {"10.8.0.1"};
    dns.matchDomains = std::vector<std::string>{""};
    settings.dnsSettings = dns;
    settings.mtu = 1400;
    settings.blockedAddressFamilies = std::vector<std::string>{"IPv6"};
    return settings;
}

TEST(ExtensionMessagesTest, ApplicationMessagesSurviveTheRoundTrip) {
    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text("de-1"));
    // Texts are carried as bytes: zero bytes and invalid UTF-8 arrive as sent,
    // so the provider, not the channel, decides what is usable.
    options.emplace("ovpn", StartOptionValue::text(std::string("client\0\xff\xfe", 9)));
    // A negative number with a fraction checks that the sign and the fractional part survive, not
    // only whole numbers.
    options.emplace("port", StartOptionValue::number(-1194.5));
    options.emplace("flag", StartOptionValue::boolean(true));
    // An empty key is a legal key and must survive like any other.
    options.emplace("", StartOptionValue::boolean(false));

    // An empty option map and no options at all are separate cases, and must decode differently.
    // The ~0ull id checks that the whole 64-bit range of ids survives.
    const std::vector<AppToExtensionMessage> cases = {
        StartTunnelRequest{options},
        StartTunnelRequest{ProviderStartOptions{}},
        StartTunnelRequest{std::nullopt},
        StopTunnelRequest{1},
        StopTunnelRequest{-7},
        ProviderMessageRequest{1, true, {'a', 't', 'l'}},
        ProviderMessageRequest{~0ull, false, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Tags every failure inside the loop with the index of the case.
        SCOPED_TRACE(i);
        auto frame = encodeFrame(cases[i]);
        ASSERT_TRUE(frame.ok());
        auto decoded = decodeAppToExtension(bodyOf(*frame));
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        EXPECT_EQ(*decoded, cases[i]);
    }
}

TEST(ExtensionMessagesTest, ExtensionMessagesSurviveTheRoundTrip) {
    const ProviderError error{"HalvoVpnPacketTunnel", 6, "OpenVPN start was cancelled."};
    const std::vector<ExtensionToAppMessage> cases = {
        StartTunnelDone{std::nullopt},
        StartTunnelDone{error},
        StopTunnelDone{},
        ProviderMessageReply{42, Bytes{'{', '}'}},
        ProviderMessageReply{43, Bytes{}},
        ProviderMessageReply{44, std::nullopt},
        TunnelCancelled{ProviderError{"HalvoVpnPacketTunnel", 7, "OpenVPN disconnected."}},
        TunnelCancelled{std::nullopt},
        ReassertingChanged{true},
        ReassertingChanged{false},
        NetworkSettingsChanged{sampleSettings()},
        NetworkSettingsChanged{std::nullopt},
        ServiceGreeting{true, "member", "", false},
        ServiceGreeting{false, "not_in_group", "This user may not run tunnels.", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto frame = encodeFrame(cases[i]);
        ASSERT_TRUE(frame.ok());
        auto decoded = decodeExtensionToApp(bodyOf(*frame));
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        EXPECT_EQ(*decoded, cases[i]);
    }
}

// Reply data is optional and carries a presence flag, so an empty vector and nullopt both arrive,
// and each stays what it was.
TEST(ExtensionMessagesTest, EmptyReplyDiffersFromNoData) {
    auto empty = decodeExtensionToApp(bodyOf(*encodeFrame(ExtensionToAppMessage{ProviderMessageReply{1, Bytes{}}})));
    auto none = decodeExtensionToApp(bodyOf(*encodeFrame(ExtensionToAppMessage{ProviderMessageReply{1, std::nullopt}})));
    ASSERT_TRUE(empty.ok() && none.ok());
    EXPECT_EQ(std::get<ProviderMessageReply>(*empty).data, Bytes{});
    EXPECT_EQ(std::get<ProviderMessageReply>(*none).data, std::nullopt);
}

TEST(ExtensionMessagesTest, MalformedApplicationBodiesAreErrors) {
    // The single type byte that the start cases begin with.
    const Bytes start{0x01};
    struct Case {
        const char* name;
        Bytes body;
    };
    // Each body breaks one rule of the format: a wrong type, a flag value outside its range, a
    // length longer than the bytes left, trailing bytes, or a repeated key. Counts and lengths
    // near the 32-bit limit must be refused and not trusted.
    const Case cases[] = {
        {"empty body", {}},
        {"unknown type", {0x07}},
        {"extension type sent the wrong way", {0x82}},
        {"start without presence flag", start},
        {"start with flag 2", {0x01, 0x02}},
        {"start absent with extra byte", {0x01, 0x00, 0x00}},
        {"option count beyond the bytes", concat({start, {0x01}, u32(0x7fffffff)})},
        {"option key cut short", concat({start, {0x01}, u32(1), u32(10), {'a'}})},
        {"option of unknown kind", concat({start, {0x01}, u32(1), text("k"), {0x03}, {0x00}})},
        {"Boolean option of value 2", concat({start, {0x01}, u32(1), text("k"), {0x02}, {0x02}})},
        {"number option cut short", concat({start, {0x01}, u32(1), text("k"), {0x01}, {0, 0, 0}})},
        {"repeated option key",
         concat({start, {0x01}, u32(2), text("k"), {0x02, 0x01}, text("k"), {0x02, 0x00}})},
        {"stop cut short", {0x02, 0x00, 0x00}},
        {"stop with extra byte", {0x02, 0, 0, 0, 1, 0}},
        {"message with reply flag 5", concat({{0x03}, u64(1), {0x05}, u32(0)})},
        {"message data longer than the body", concat({{0x03}, u64(1), {0x01}, u32(3), {'a'}})},
        {"message data length near 2^32", concat({{0x03}, u64(1), {0x01}, u32(0xffffffff)})},
    };
    for (const auto& c : cases) {
        auto decoded = decodeAppToExtension(c.body);
        // Every case must fail, and must fail with the channel domain and the malformed code, not
        // with some other error.
        ASSERT_FALSE(decoded.ok()) << c.name;
        EXPECT_EQ(decoded.error().domain, kExtensionChannelErrorDomain) << c.name;
        EXPECT_EQ(decoded.error().code, kExtensionFrameMalformed) << c.name;
    }
}

TEST(ExtensionMessagesTest, MalformedExtensionBodiesAreErrors) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // Settings travel as a JSON text, so after the framing cases come JSON that does not parse,
    // JSON of the wrong shape or type, a number too big for a double, and nesting 100,000 levels
    // deep. The decoder must turn each one into the malformed code.
    const Case cases[] = {
        {"empty body", {}},
        {"application type sent the wrong way", {0x01, 0x00}},
        {"start done without flag", {0x81}},
        {"start done error cut short", concat({{0x81, 0x01}, text("domain"), {0, 0}})},
        {"stop done with extra byte", {0x82, 0x00}},
        {"reply without data flag", concat({{0x83}, u64(9)})},
        {"reply data cut short", concat({{0x83}, u64(9), {0x01}, u32(4), {'a', 'b'}})},
        {"cancel with flag 3", {0x84, 0x03}},
        {"reasserting with flag 2", {0x85, 0x02}},
        {"reasserting cut short", {0x85}},
        {"settings that are not JSON", concat({{0x86, 0x01}, text("{\"tunnelRemoteAddress\":")})},
        {"settings of the wrong shape", concat({{0x86, 0x01}, text("{\"mtu\": \"big\"}")})},
        {"settings as a JSON array", concat({{0x86, 0x01}, text("[]")})},
        {"settings with a number no double holds", concat({{0x86, 0x01}, text("{\"mtu\": 1e400}")})},
        {"settings nested 100,000 levels deep",
         concat({{0x86, 0x01}, text("{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}")})},
        {"torn-down settings with extra byte", {0x86, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        auto decoded = decodeExtensionToApp(c.body);
        ASSERT_FALSE(decoded.ok()) << c.name;
        EXPECT_EQ(decoded.error().code, kExtensionFrameMalformed) << c.name;
    }
}

TEST(ExtensionMessagesTest, SettingsTextsThatAreNotUtf8AreReplacedNotThrown) {
    auto settings = sampleSettings();
    // 0xFF can never occur in UTF-8.
    settings.tunnelRemoteAddress = "peer\xff";
    auto frame = encodeFrame(ExtensionToAppMessage{NetworkSettingsChanged{settings}});
    ASSERT_TRUE(frame.ok());
    auto decoded = decodeExtensionToApp(bodyOf(*frame));
    ASSERT_TRUE(decoded.ok());
    // The bad byte comes back as U+FFFD, the bytes EF BF BD, and the decode still succeeds.
    EXPECT_EQ(std::get<NetworkSettingsChanged>(*decoded).settings->tunnelRemoteAddress, "peer\xEF\xBF\xBD");
}

TEST(ExtensionMessagesTest, MessagesAreLimitedToOneFrame) {
    // A profile of the largest size the provider takes fits with room to spare.
    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text("de-1"));
    // A profile of 1 MiB must encode without hitting the frame cap.
    options.emplace("ovpn", StartOptionValue::text(std::string(1'048'576, 'x')));
    EXPECT_TRUE(encodeFrame(AppToExtensionMessage{StartTunnelRequest{options}}).ok());

    // One byte of body over the cap is refused; exactly at the cap is not.
    const std::size_t overhead = 1 + 8 + 1 + 4;  // type, id, flag, length
    // Body overhead of a message request is 14 bytes, so data of cap minus 14 bytes makes a body
    // of exactly kMaximumExtensionFrameBytes.
    Bytes data(kMaximumExtensionFrameBytes - overhead, 'y');
    auto atCap = encodeFrame(AppToExtensionMessage{ProviderMessageRequest{1, true, data}});
    ASSERT_TRUE(atCap.ok());
    // The whole frame is the header plus a body exactly at the cap.
    EXPECT_EQ(atCap->size(), kExtensionFrameHeaderBytes + kMaximumExtensionFrameBytes);
    // One more byte puts the body at cap + 1, which encodeFrame must refuse with
    // kExtensionFrameTooLarge.
    data.push_back('y');
    auto over = encodeFrame(AppToExtensionMessage{ProviderMessageRequest{1, true, std::move(data)}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, kExtensionFrameTooLarge);
}

// ---- the frame stream ------------------------------------------------------------

TEST(FrameReaderTest, FramesArriveWholeWhateverTheReadSizes) {
    Bytes stream;
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) {
        // Three replies with ids 0, 1 and 2 and data of 0, 100 and 200 bytes, so frames of
        // different sizes sit back to back in one stream.
        auto frame = *encodeFrame(ExtensionToAppMessage{ProviderMessageReply{std::uint64_t(i), Bytes(100 * i, 'z')}});
        sent.push_back(bodyOf(frame));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // With reads of 1, 3 and 7 bytes, headers and bodies are split across appends. The last piece
    // size delivers the whole stream in one append.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameReader reader;
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be shorter than the others.
            const std::size_t n = std::min(piece, stream.size() - at);
            reader.append({stream.data() + at, n});
            // Takes every complete frame after each append. next() succeeding with an empty
            // optional means it is waiting for more bytes.
            for (;;) {
                auto next = reader.next();
                ASSERT_TRUE(next.ok());
                if (!*next) break;
                got.push_back(std::move(**next));
            }
        }
        EXPECT_EQ(got, sent);
        // Once all frames are taken, no byte of the stream may stay buffered.
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST(FrameReaderTest, CorruptHeadersFailAtOnceAndForGood) {
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
    };
    // Zero is refused as empty. Every length above the cap, up to 0xffffffff, is refused as too
    // large.
    const Case cases[] = {
        {"zero length", u32(0), kExtensionFrameEmpty},
        {"one byte over the cap", u32(kMaximumExtensionFrameBytes + 1), kExtensionFrameTooLarge},
        {"all ones", u32(0xffffffff), kExtensionFrameTooLarge},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        // The error must come from the header alone, before any body arrives.
        reader.append(c.bytes);  // the header alone: no body needs to follow
        auto next = reader.next();
        ASSERT_FALSE(next.ok()) << c.name;
        EXPECT_EQ(next.error().code, c.code) << c.name;
        // A valid frame appended after the failure must not revive the reader.
        reader.append(*encodeFrame(ExtensionToAppMessage{StopTunnelDone{}}));
        EXPECT_FALSE(reader.next().ok()) << c.name << ": a failed stream stays failed";
    }
    // A length of exactly the cap is legal, so the reader waits for the body instead of failing.
    FrameReader atCap;
    atCap.append(u32(kMaximumExtensionFrameBytes));
    auto waiting = atCap.next();
    ASSERT_TRUE(waiting.ok());
    EXPECT_FALSE(waiting->has_value()) << "a length at the cap waits for its body";
}

}  // namespace
}  // namespace halvo
