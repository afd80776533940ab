/*
 * Turns packets into the text that travels over long-polling or a websocket and back, and splits
 * URL query strings into decoded name and value pairs. A polling body is a run of packets joined
 * by a separator, with binary data carried as base64 after a 'b'; a websocket carries one packet
 * per message and leaves binary data raw. Both decoders share one check of the leading type digit.
 * Malformed packets come back as nullopt, whereas a malformed percent escape is kept as literal
 * text. The functions share no mutable state, so threads can call them concurrently.
 */
#include "socketio/packet.hpp"

#include <array>
#include <cstdint>

namespace vesperon::socketio {
namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The type's value is the digit character itself, so the encoders can cast it straight back to the
// byte they send.
std::optional<PacketType> packet_type(char c) {
  if (c < '0' || c > '6') return std::nullopt;
  return static_cast<PacketType>(c);
}

std::optional<EnginePacket> decode_text_packet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == 'b') {
    auto bytes = base64_decode(text.substr(1));
    if (!bytes) return std::nullopt;
    return EnginePacket::bytes(std::move(*bytes));
  }
  auto type = packet_type(text.front());
  if (!type) return std::nullopt;
  return EnginePacket::text(*type, std::string(text.substr(1)));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied unchanged: "%41" gives "A", but "%4" and "%zz"
// stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // sign-extend and overwrite its neighbours' bits.
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += BASE64_ALPHABET[(n >> 6) & 63];
    out += BASE64_ALPHABET[n & 63];
  }
  // One or two leftover bytes are padded to a full group: "M" (0x4D) yields indexes 19 and 16,
  // hence "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over holds only 6 bits, too few for a byte. Padding is optional, since it
  // was stripped above.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 6 bits stay pending between characters. For "TQ", 12 bits arrive, the top 8 give
    // 0x4D and the last 4 are dropped unchecked.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encode_polling_packet(const EnginePacket& packet) {
  if (packet.binary) return "b" + base64_encode(packet.data);
  std::string out(1, static_cast<char>(packet.type));
  out += packet.data;
  return out;
}

std::string encode_polling_payload(const std::vector<EnginePacket>& packets) {
  std::string out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) out += RECORD_SEPARATOR;
    out += encode_polling_packet(packets[i]);
  }
  return out;
}

// All or nothing: one bad packet rejects the whole payload. An empty payload or a trailing
// separator leaves an empty packet, which is rejected too.
std::optional<std::vector<EnginePacket>> decode_polling_payload(std::string_view payload) {
  std::vector<EnginePacket> packets;
  while (true) {
    auto end = payload.find(RECORD_SEPARATOR);
    auto packet = decode_text_packet(payload.substr(0, end));
    if (!packet) return std::nullopt;
    packets.push_back(std::move(*packet));
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  return packets;
}

// A binary frame has no type prefix, so the caller must pass the binary flag to the transport
// beside it.
std::string encode_websocket_frame(const EnginePacket& packet) {
  if (packet.binary) return packet.data;
  std::string out(1, static_cast<char>(packet.type));
  out += packet.data;
  return out;
}

std::optional<EnginePacket> decode_websocket_frame(std::string_view data, bool binary) {
  if (binary) return EnginePacket::bytes(std::string(data));
  if (data.empty()) return std::nullopt;
  auto type = packet_type(data.front());
  if (!type) return std::nullopt;
  return EnginePacket::text(*type, std::string(data.substr(1)));
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its name or
    // value.
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        params.emplace_back(percent_decode(pair), std::string());
      } else {
        params.emplace_back(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
      }
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return params;
}

// When a name is repeated, the first one wins.
std::optional<std::string> query_value(const QueryParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace vesperon::socketio
