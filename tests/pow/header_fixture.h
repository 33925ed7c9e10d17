#pragma once
// The node block header of the worked example, shared by the header-hash and mining tests.
#include <cstdint>
#include <string>

#include "protowire.pb.h"

namespace brenlow::testing {

// `count` bytes of value `byte` as hash text.
inline std::string hex_of(std::uint8_t byte, int count = 32) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < count; ++i) {
    s.push_back(digits[byte >> 4]);
    s.push_back(digits[byte & 15]);
  }
  return s;
}

// A header whose pre-proof-of-work hash is dfd78fcc...5b54.
inline protowire::RpcBlockHeader worked_header() {
  protowire::RpcBlockHeader h;
  h.set_version(1);
  h.add_parents()->add_parent_hashes(hex_of(0x11));
  h.set_hash_merkle_root(hex_of(0x22));
  h.set_accepted_id_merkle_root(hex_of(0x33));
  h.set_utxo_commitment(hex_of(0x44));
  h.set_timestamp(1700000000000);
  h.set_bits(0x1d00ffff);
  h.set_nonce(0x0123456789abcdefull);
  h.set_daa_score(5);
  h.set_blue_score(6);
  h.set_blue_work("abc");
  h.set_pruning_point(hex_of(0x55));
  return h;
}

}  // namespace brenlow::testing
