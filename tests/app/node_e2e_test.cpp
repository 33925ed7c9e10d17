// The real executable mining a block for a loopback node.
#include <gtest/gtest.h>

#include "app/miner_process.h"
#include "common/wait.h"
#include "miner_manager/miner_support.h"
#include "peers/flood_message.h"
#include "peers/node_server.h"

namespace brenlow {
namespace {

using protowire::QuarndMessage;

using testing::kEventLimit;

// The node's side of the start of a connection: GetInfo, the notification request and the
// first template request.
void answer_handshake(testing::NodeCall& call) {
  auto info = call.receive_message();
  ASSERT_TRUE(info && info->has_get_info_request());
  ASSERT_TRUE(call.send_headers());
  QuarndMessage info_response;
  info_response.mutable_get_info_response()->set_server_version("v-test");
  ASSERT_TRUE(call.send(info_response));
  auto notify = call.receive_message();
  ASSERT_TRUE(notify && notify->has_notify_new_block_template_request());
  auto request = call.receive_message();
  ASSERT_TRUE(request && request->has_get_block_template_request());
  EXPECT_EQ(request->get_block_template_request().pay_address(), "quarn:node");
}

// The real executable with one CPU thread against a loopback node, past the handshake.
struct MinerOnNode {
  testing::TempDir dir;
  testing::NodeServer node;
  testing::Miner miner{BRENLOW_MINER_EXE,
                       {"-a", "quarn:node", "-s", "127.0.0.1:" + std::to_string(node.port()), "-t", "1"},
                       dir.path};
  std::shared_ptr<testing::NodeCall> call;

  void start() {
    call = node.accept();
    ASSERT_TRUE(call);
    answer_handshake(*call);
  }
};

TEST(NodeEndToEnd, CpuThreadMinesABlockForTheNode) {
  MinerOnNode m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& call = m.call;

  QuarndMessage response;
  response.mutable_get_block_template_response()->set_is_synced(true);
  *response.mutable_get_block_template_response()->mutable_block() = testing::easy_node_block();
  ASSERT_TRUE(call->send(response));
  auto submitted = call->receive_message();
  ASSERT_TRUE(submitted && submitted->has_submit_block_request());
  testing::expect_valid_proof(WorkTemplate(WorkTemplate::Block::from_rpc_block(submitted->submit_block_request().block())));
  m.miner.stop();
  EXPECT_NE(m.miner.out().find("  Pool: grpc://127.0.0.1:" + std::to_string(m.node.port()) + "\n"), std::string::npos);
}

// A template of about two million empty transactions (within the 4 MiB limit) is mined, and
// the block found on it goes back whole: every transaction, and the header with its nonce.
TEST(NodeEndToEnd, TemplateOfMillionsOfTinyRecordsIsSubmittedWhole) {
  MinerOnNode m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  auto& call = m.call;

  const protowire::RpcBlockHeader header = testing::easy_node_block().header();
  std::size_t transactions = 0;
  ASSERT_TRUE(call->send_raw(testing::flood_template(header, &transactions)));
  ASSERT_GT(transactions, 2'000'000u);
  // Building, sending, decoding and hashing millions of records takes a sanitized miner
  // tens of seconds on its own.
  auto submitted = call->receive_message(4 * kEventLimit);
  ASSERT_TRUE(submitted && submitted->has_submit_block_request());
  const protowire::RpcBlock& block = submitted->submit_block_request().block();
  ASSERT_EQ(static_cast<std::size_t>(block.transactions_size()), transactions);
  std::size_t non_empty = 0;
  for (const auto& transaction : block.transactions()) non_empty += transaction.ByteSizeLong() != 0 ? 1 : 0;
  EXPECT_EQ(non_empty, 0u);
  EXPECT_FALSE(block.has_verbose_data());

  protowire::RpcBlock found;
  *found.mutable_header() = header;
  found.mutable_header()->set_nonce(block.header().nonce());
  EXPECT_EQ(block.header().SerializeAsString(), found.header().SerializeAsString());
  testing::expect_valid_proof(WorkTemplate(WorkTemplate::Block::from_rpc_block(found)));
}

}  // namespace
}  // namespace brenlow
