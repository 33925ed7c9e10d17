// Cost of logging a received message's debug text: a GetBlockResponse of 4,194,291 bytes
// that holds only empty transactions, decoded, then printed whole or as a log record takes
// it (cut). One mode per run, so each peak memory figure is its own.
//   debug_text_bench full|logged
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <google/protobuf/descriptor.h>

#include "protowire/debug_text.h"
#include "protowire/envelope_decode.h"

namespace {

double peak_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // VmHWM is given in kB. stod skips the padding after the six-character label and stops at the
    // unit, so dividing by 1024 gives MB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Emits seven bits per byte, lowest first, with the top bit set on every byte but the last. For
// 300 the cast keeps 0xAC from 0x1AC, then 300 >> 7 leaves 2, giving AC 02.
void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brenlow;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "full" && mode != "logged") {
    std::fprintf(stderr, "usage: %s full|logged\n", argv[0]);
    return 2;
  }
  // Written by hand, so no decoded copy exists before the decoding measured below.
  const auto field_number = [](const google::protobuf::Descriptor* d, const char* name) {
    return d->FindFieldByName(name)->number();
  };
  // Each length must precede its payload, so the message is built from the inside out:
  // transactions, then the response, then the envelope.
  std::string transactions;
  // A key is the field number shifted left by three, with wire type 2 (length-delimited) in the
  // low bits.
  const int tx_key = field_number(protowire::RpcBlock::descriptor(), "transactions") << 3 | 2;
  for (int i = 0; i < 2'097'140; ++i) {
    append_varint(transactions, static_cast<std::uint64_t>(tx_key));
    // This zero byte is the record's length, which makes the transaction empty. It has to be
    // appended as a char, since "\0" as a C string would add nothing.
    transactions += '\0';
  }
  std::string response;
  append_varint(response, static_cast<std::uint64_t>(
                              field_number(protowire::GetBlockResponseMessage::descriptor(), "block") << 3 | 2));
  append_varint(response, transactions.size());
  response += transactions;
  std::string wire;
  append_varint(wire, static_cast<std::uint64_t>(
                          field_number(protowire::QuarndMessage::descriptor(), "get_block_response") << 3 | 2));
  append_varint(wire, response.size());
  wire += response;
  transactions = std::string();
  response = std::string();
  // The high-water mark never falls, so the final peak also covers whatever building the input
  // reached; this reading is printed beside it for comparison.
  const double peak_before = peak_mb();
  auto t0 = std::chrono::steady_clock::now();
  auto decoded = decode_quarnd_message(wire);
  const double decode_s = seconds_since(t0);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().text().c_str());
    return 1;
  }
  std::printf("message: %zu bytes, %d transactions, decoded in %.2f s (%.0f MB in memory by protobuf's count)\n",
              wire.size(), decoded->get_block_response().block().transactions_size(), decode_s,
              static_cast<double>(decoded->SpaceUsedLong()) / 1e6);
  // The clock restarts here so that the report above is not charged to the text.
  t0 = std::chrono::steady_clock::now();
  // The decoded message is still alive here, so the peak covers it and the text together.
  const std::string text = mode == "full" ? debug_text(decoded->get_block_response())
                                          : logged_debug_text(decoded->get_block_response());
  std::printf("%s debug text: %zu bytes in %.2f s\n", mode.c_str(), text.size(), seconds_since(t0));
  std::printf("peak RSS: %.0f MB (%.0f MB before decoding)\n", peak_mb(), peak_before);
  return 0;
}
