#pragma once
// Node messages a hostile or broken node might send: within the 4 MiB limit, but packed with
// about two million empty records (2 bytes each on the wire), which decode to hundreds of MB.
// Written by hand, so the peer never holds them decoded.
#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "protowire.pb.h"

namespace brenlow::testing {

inline constexpr std::size_t kFloodLimitBytes = 4'194'304;

inline void append_wire_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

inline int field_number(const google::protobuf::Descriptor* d, const char* name) {
  return d->FindFieldByName(name)->number();
}

// Field `number` as a length-delimited entry holding `body`.
inline std::string wire_entry(int number, const std::string& body) {
  std::string out;
  append_wire_varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  append_wire_varint(out, body.size());
  out += body;
  return out;
}

// `head` followed by `count` empty entries of field `repeated_number` (2 bytes each).
inline std::string with_empty_records(std::string head, int repeated_number, std::size_t count) {
  std::string key;
  append_wire_varint(key, static_cast<std::uint64_t>(repeated_number) << 3 | 2);
  head.reserve(head.size() + count * (key.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    head += key;
    head += '\0';
  }
  return head;
}

// The largest envelope within the limit that `make(count)` builds.
template <typename Make>
std::string fill_to_limit(Make make) {
  std::size_t count = kFloodLimitBytes / 2;
  for (;;) {
    std::string wire = make(count);
    if (wire.size() <= kFloodLimitBytes) return wire;
    count -= (wire.size() - kFloodLimitBytes + 1) / 2;
  }
}

// A synced GetBlockTemplateResponse whose block has `header` and as many empty transactions
// as fit; `transactions` receives their number.
inline std::string flood_template(const protowire::RpcBlockHeader& header, std::size_t* transactions = nullptr) {
  const int tx = field_number(protowire::RpcBlock::descriptor(), "transactions");
  const std::string head = wire_entry(field_number(protowire::RpcBlock::descriptor(), "header"),
                                      header.SerializeAsString());
  return fill_to_limit([&](std::size_t n) {
    if (transactions != nullptr) *transactions = n;
    const auto* d = protowire::GetBlockTemplateResponseMessage::descriptor();
    std::string response = wire_entry(field_number(d, "block"), with_empty_records(head, tx, n));
    append_wire_varint(response, static_cast<std::uint64_t>(field_number(d, "is_synced")) << 3);
    response += '\1';
    return wire_entry(field_number(protowire::QuarndMessage::descriptor(), "get_block_template_response"), response);
  });
}

// A GetBlockResponse whose block holds only empty transactions.
inline std::string flood_get_block_response() {
  return fill_to_limit([](std::size_t n) {
    const std::string block =
        with_empty_records({}, field_number(protowire::RpcBlock::descriptor(), "transactions"), n);
    const std::string response =
        wire_entry(field_number(protowire::GetBlockResponseMessage::descriptor(), "block"), block);
    return wire_entry(field_number(protowire::QuarndMessage::descriptor(), "get_block_response"), response);
  });
}

// A Block payload (a kind the miner only logs) holding only empty transactions.
inline std::string flood_unknown_kind() {
  return fill_to_limit([](std::size_t n) {
    const std::string block =
        with_empty_records({}, field_number(protowire::BlockMessage::descriptor(), "transactions"), n);
    return wire_entry(field_number(protowire::QuarndMessage::descriptor(), "block"), block);
  });
}

}  // namespace brenlow::testing
