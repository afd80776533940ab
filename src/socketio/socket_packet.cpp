/*
 * Turns Socket.IO packets into text and back. For decoding, decode_socket_header reads type,
 * attachment count, namespace and id and leaves a position; decode_socket_packet then parses the
 * rest as JSON and checks it against the type. scan_event_text works on the payload alone and
 * reports an event's name and arguments without keeping their values. For sending, encode_message
 * picks the binary type when there are attachments and puts their bytes in separate Engine.IO
 * packets behind the text.
 */
#include "socketio/server.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "util/json_io.hpp"

// The Socket.IO packet codec: the text form of packets, the event scan that forwards live states
// without building their values, and the Engine.IO packets one message becomes.
namespace vesperon::socketio {

namespace {

constexpr std::array<std::string_view, 6> RESERVED_EVENTS = {"connect",       "connect_error",  "disconnect",
                                                             "disconnecting", "newListener", "removeListener"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_reserved_event(std::string_view name) {
  return std::find(RESERVED_EVENTS.begin(), RESERVED_EVENTS.end(), name) != RESERVED_EVENTS.end();
}

// Absent data and a JSON null are different here: a connect packet may have no payload, but a
// payload of null is not an object and is refused.
bool payload_valid(SocketPacketType type, const std::optional<Json>& data) {
  switch (type) {
    case SocketPacketType::connect:
      return !data || data->is_object();
    case SocketPacketType::disconnect:
      return !data;
    case SocketPacketType::connect_error:
      return data && (data->is_string() || data->is_object());
    case SocketPacketType::event:
    case SocketPacketType::binary_event: {
      // The order matters: element 0 may only be read once the value is known to be a non-empty
      // array, and get_ref on the next line needs it to be a string.
      if (!data || !data->is_array() || data->empty() || !(*data)[0].is_string()) return false;
      return !is_reserved_event((*data)[0].get_ref<const std::string&>());
    }
    case SocketPacketType::ack:
    case SocketPacketType::binary_ack:
      return data && data->is_array();
  }
  return false;
}

}  // namespace


// Invalid UTF-8 inside a string is written as the replacement character; the default handler would
// throw instead.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
// Reads an event's array as the parser's events, keeping only its name, how many arguments follow
// and whether the first is empty: the same checks as parsing it, without building the values.
class EventScanner : public nlohmann::json_sax<Json> {
 public:
  EventTextScan scan;
  bool shape_ok = true;
  bool named = false;  // the array's first element, a string, was seen

  bool null() override { return scalar(true); }
  bool boolean(bool value) override { return scalar(!value); }
  bool number_integer(number_integer_t value) override { return scalar(value == 0); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value == 0); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value == 0.0); }
  bool string(string_t& value) override {
    if (depth_ == 1 && index_ == 0) {
      scan.event = std::move(value);
      named = true;
      ++index_;
      return true;
    }
    return scalar(value.empty());
  }
  bool binary(binary_t&) override { return scalar(false); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t&) override {
    // Depth 2 with two elements counted means the parser is inside the first argument, so a key
    // there proves that object is not empty.
    if (depth_ == 2 && index_ == 2) scan.first_arg_empty = false;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value at the top level of the array (depth 1) is an argument; deeper ones only make their
  // container non-empty.
  bool scalar(bool empty) {
    if (depth_ == 0) return shape_ok = false;  // not an array at all
    if (depth_ == 1) return element(empty);
    if (depth_ == 2 && index_ == 2) scan.first_arg_empty = false;
    return true;
  }
  bool element(bool empty) {
    if (index_ == 0) return shape_ok = false;  // the name must be a string
    if (index_ == 1) scan.first_arg_empty = empty;
    ++index_;
    ++scan.arg_count;
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      if (!array) return shape_ok = false;
      ++depth_;
      return true;
    }
    // A container is counted as an empty argument when it opens; whatever then turns up inside
    // clears the flag. For ["x",[[]]] the outer argument sets it to true and the inner array,
    // opening at depth 2, sets it to false.
    if (depth_ == 1 && !element(true)) return false;
    if (depth_ == 2 && index_ == 2) scan.first_arg_empty = false;
    return ++depth_ <= util::MAX_JSON_DEPTH;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  std::size_t index_ = 0;  // elements of the top array seen (the name counts)
};
}  // namespace

// For ["move",{"x":1},0] the scan gives the name move, two arguments and a first argument that is
// not empty. An empty array parses but never sets named, so it yields nothing.
std::optional<EventTextScan> scan_event_text(std::string_view text) {
  if (util::json_nesting_exceeds(text)) return std::nullopt;
  EventScanner scanner;
  if (!Json::sax_parse(text.begin(), text.end(), &scanner) || !scanner.shape_ok || !scanner.named) return std::nullopt;
  return std::move(scanner.scan);
}

// Writes the parts in the order decode_socket_header reads them: a type 2 packet for /chat with id
// 7 and data ["hi"] becomes 2/chat,7["hi"].
std::string encode_socket_packet(const SocketPacket& packet) {
  std::string out = std::to_string(static_cast<int>(packet.type));
  if (packet.type == SocketPacketType::binary_event || packet.type == SocketPacketType::binary_ack) {
    out += std::to_string(packet.attachments);
    out += '-';
  }
  if (packet.nsp != "/") {
    out += packet.nsp;
    out += ',';
  }
  // Nothing separates the id from the data. That works because the types that may carry an id have
  // an array as payload, which starts with a bracket and not a digit.
  if (packet.id) out += std::to_string(*packet.id);
  if (packet.data) out += dump_json(*packet.data);
  return out;
}

// On success i is the index of the first payload character, or the text's length when there is
// none. For 2/chat,7["hi"] the comma is at 6, the id at 7 and i ends at 8. After a failure i has
// no useful value.
std::optional<SocketPacket> decode_socket_header(std::string_view text, std::size_t& i) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  SocketPacket packet;
  packet.type = static_cast<SocketPacketType>(text[0] - '0');
  i = 1;
  if (packet.type == SocketPacketType::binary_event || packet.type == SocketPacketType::binary_ack) {
    auto dash = text.find('-', i);
    if (dash == std::string_view::npos || dash == i) return std::nullopt;
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + dash, count);
    // The number must fill the whole stretch up to the dash. In 5[1,-2] the first dash lies in the
    // payload, and the text before it is no number, so the packet is refused.
    if (ec != std::errc() || end != text.data() + dash || count > MAX_ATTACHMENTS) return std::nullopt;
    packet.attachments = count;
    i = dash + 1;
  }
  if (i < text.size() && text[i] == '/') {
    auto comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      packet.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      packet.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  if (i < text.size() && is_digit(text[i])) {
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, id);
    if (ec != std::errc()) return std::nullopt;  // too large for an id
    packet.id = id;
  }
  return packet;
}
std::optional<SocketPacket> decode_socket_packet(std::string_view text) {
  std::size_t i = 0;
  auto header = decode_socket_header(text, i);
  if (!header) return std::nullopt;
  SocketPacket packet = std::move(*header);
  if (i < text.size()) {
    // Refused before the parser sees it when nested too deeply: copying or writing such a value
    // would recurse once per level on a handler's thread.
    auto data = util::try_parse_json(text.substr(i));
    if (!data) return std::nullopt;
    packet.data = std::move(*data);
    packet.data_text = std::string(text.substr(i));
  }
  // Checked even when no payload was read, since events and acks must have one: the text 2 alone
  // is refused.
  if (!payload_valid(packet.type, packet.data)) return std::nullopt;
  if (packet.id && packet.type != SocketPacketType::event && packet.type != SocketPacketType::binary_event &&
      packet.type != SocketPacketType::ack && packet.type != SocketPacketType::binary_ack) {
    return std::nullopt;
  }
  if ((packet.type == SocketPacketType::ack || packet.type == SocketPacketType::binary_ack) && !packet.id) {
    return std::nullopt;
  }
  return packet;
}

std::vector<EnginePacket> encode_message(SocketPacketType type, const std::string& nsp, std::optional<std::uint64_t> id,
                                         Json data, const std::vector<std::string>& attachments) {
  SocketPacket packet;
  packet.nsp = nsp;
  packet.id = id;
  packet.data = std::move(data);
  if (!attachments.empty()) {
    // Pass the plain type: with attachments, ack becomes binary_ack and every other type becomes
    // binary_event.
    packet.type = type == SocketPacketType::ack ? SocketPacketType::binary_ack : SocketPacketType::binary_event;
    packet.attachments = attachments.size();
  } else {
    packet.type = type;
  }
  std::vector<EnginePacket> packets;
  packets.reserve(1 + attachments.size());
  // The text packet goes first because it announces how many binary packets follow; they keep the
  // order of the attachments.
  packets.push_back(EnginePacket::text(PacketType::message, encode_socket_packet(packet)));
  for (const auto& bytes : attachments) packets.push_back(EnginePacket::bytes(bytes));
  return packets;
}

}  // namespace vesperon::socketio
