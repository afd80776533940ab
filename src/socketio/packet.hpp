#pragma once
// Engine.IO protocol 4 packets and their two wire forms: the long-polling payload (packets joined
// by the record separator, binary as "b" + base64) and the websocket form (one packet per frame,
// binary packets as raw binary frames).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperon::socketio {

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct EnginePacket {
  PacketType type = PacketType::message;
  std::string data;     // text, or raw bytes when binary
  bool binary = false;  // only message packets are ever binary

  static EnginePacket text(PacketType type, std::string data = {}) { return {type, std::move(data), false}; }
  static EnginePacket bytes(std::string data) { return {PacketType::message, std::move(data), true}; }
  bool operator==(const EnginePacket&) const = default;
};

/// The record separator between packets of one polling payload.
inline constexpr char RECORD_SEPARATOR = '\x1e';

std::string base64_encode(std::string_view bytes);
/// Standard alphabet, padding optional; nullopt for any other character.
std::optional<std::string> base64_decode(std::string_view text);

/// One packet in its text form ("4hello", "bAQID" for binary).
std::string encode_polling_packet(const EnginePacket& packet);
std::string encode_polling_payload(const std::vector<EnginePacket>& packets);
/// nullopt when any packet of the payload is malformed (unknown type, bad base64, empty record).
std::optional<std::vector<EnginePacket>> decode_polling_payload(std::string_view payload);

/// A websocket frame's content: the type character and data for text, the raw bytes for binary.
std::string encode_websocket_frame(const EnginePacket& packet);
std::optional<EnginePacket> decode_websocket_frame(std::string_view data, bool binary);

/// Query string parameters, percent- and plus-decoded, in their order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams parse_query(std::string_view query);
/// The first value of `name`, or nullopt.
std::optional<std::string> query_value(const QueryParams& params, std::string_view name);

}  // namespace vesperon::socketio
