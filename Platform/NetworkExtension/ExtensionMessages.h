#pragma once

// The messages of the control channel between the application's tunnel
// service and the extension process, and their binary form.
//
// Application -> extension: start (options), stop (reason), provider message
// (id, reply wanted, bytes). Extension -> application: start done (error),
// stop done, reply (id, bytes or none), cancel (error), reasserting (flag),
// network settings (JSON form, or none when torn down).
//
// A body is one type byte followed by the fields, big-endian:
//   u8 flags are 0 or 1; i32/i64/u64 as is; a double as its IEEE bits (u64);
//   bytes and texts as u32 length + content; an optional as a u8 presence
//   flag followed by the value when present; an error as domain text,
//   i64 code, description text.
//   start (0x01):        optional options: u32 count, then per entry key
//                        text, u8 kind (0 text, 1 number, 2 Boolean), value
//   stop (0x02):         i32 raw stop reason
//   message (0x03):      u64 id, u8 reply wanted, bytes
//   start done (0x81):   optional error
//   stop done (0x82):    nothing
//   reply (0x83):        u64 id, optional bytes
//   cancel (0x84):       optional error
//   reasserting (0x85):  u8 flag
//   settings (0x86):     optional UTF-8 JSON text (PacketTunnelNetworkSettings)
//   greeting (0x87):     u8 admitted, reason text, message text, u8 busy
//
// The greeting is the first frame of a connection to the tunnel service
// (ProviderServiceMode.h): whether this peer may run tunnels, and why not.
// A refused peer hears nothing else; the service closes the connection.
// Decoding is strict: an unknown type, a field cut short, bytes left over, a
// flag or kind out of range, a repeated option key or settings that do not
// read back give an error, never a partial message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/NetworkExtension/ProviderError.h"
#include "Platform/NetworkExtension/ProviderStartOptions.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

enum class ExtensionMessageType : std::uint8_t {
    start = 0x01,
    stop = 0x02,
    providerMessage = 0x03,
    startDone = 0x81,
    stopDone = 0x82,
    reply = 0x83,
    cancel = 0x84,
    reasserting = 0x85,
    networkSettings = 0x86,
    greeting = 0x87,
};

// ---- application -> extension ------------------------------------------------

struct StartTunnelRequest {
    // Absent when the start came without an options dictionary.
    std::optional<ProviderStartOptions> options;
    friend bool operator==(const StartTunnelRequest&, const StartTunnelRequest&) = default;
};

struct StopTunnelRequest {
    // The raw stop reason (ProviderStopReason), passed on unchecked.
    std::int32_t reason = 0;
    friend bool operator==(const StopTunnelRequest&, const StopTunnelRequest&) = default;
};

struct ProviderMessageRequest {
    std::uint64_t id = 0;
    bool wantsReply = false;
    std::vector<std::uint8_t> data;
    friend bool operator==(const ProviderMessageRequest&, const ProviderMessageRequest&) = default;
};

using AppToExtensionMessage = std::variant<StartTunnelRequest, StopTunnelRequest, ProviderMessageRequest>;

// ---- extension -> application ------------------------------------------------

struct StartTunnelDone {
    std::optional<ProviderError> error;  // none: the tunnel is up
    friend bool operator==(const StartTunnelDone&, const StartTunnelDone&) = default;
};

struct StopTunnelDone {
    friend bool operator==(const StopTunnelDone&, const StopTunnelDone&) = default;
};

struct ProviderMessageReply {
    std::uint64_t id = 0;
    std::optional<std::vector<std::uint8_t>> data;  // none: answered without data
    friend bool operator==(const ProviderMessageReply&, const ProviderMessageReply&) = default;
};

struct TunnelCancelled {
    std::optional<ProviderError> error;
    friend bool operator==(const TunnelCancelled&, const TunnelCancelled&) = default;
};

struct ReassertingChanged {
    bool reasserting = false;
    friend bool operator==(const ReassertingChanged&, const ReassertingChanged&) = default;
};

struct NetworkSettingsChanged {
    std::optional<PacketTunnelNetworkSettings> settings;  // none: torn down
    friend bool operator==(const NetworkSettingsChanged&, const NetworkSettingsChanged&) = default;
};

struct ServiceGreeting {
    bool admitted = false;
    // A short code for programs ("member", "root", "not_in_group",
    // "no_group", "unknown_peer") and a sentence for the person.
    std::string reason;
    std::string message;
    // Another connection's tunnel runs now: a start would be refused.
    bool busy = false;
    friend bool operator==(const ServiceGreeting&, const ServiceGreeting&) = default;
};

using ExtensionToAppMessage = std::variant<StartTunnelDone, StopTunnelDone, ProviderMessageReply, TunnelCancelled,
                                           ReassertingChanged, NetworkSettingsChanged, ServiceGreeting>;

// ---- binary form ---------------------------------------------------------------

// A whole frame (header and body) ready to write. Fails with
// kExtensionFrameTooLarge when the body would exceed the frame cap.
[[nodiscard]] Result<std::vector<std::uint8_t>> encodeFrame(const AppToExtensionMessage& message);
[[nodiscard]] Result<std::vector<std::uint8_t>> encodeFrame(const ExtensionToAppMessage& message);

// Decodes one frame body (without its header). Errors are kExtensionFrameMalformed.
[[nodiscard]] Result<AppToExtensionMessage> decodeAppToExtension(std::span<const std::uint8_t> body);
[[nodiscard]] Result<ExtensionToAppMessage> decodeExtensionToApp(std::span<const std::uint8_t> body);

}  // namespace halvo
