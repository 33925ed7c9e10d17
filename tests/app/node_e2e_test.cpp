// The real executable mining a block for a loopback node.
#include <gtest/gtest.h>

#include "app/miner_process.h"
#include "miner_manager/miner_support.h"
#include "peers/node_server.h"

namespace brenlow {
namespace {

using protowire::QuarndMessage;

TEST(NodeEndToEnd, CpuThreadMinesABlockForTheNode) {
  testing::TempDir dir;
  testing::NodeServer node;
  testing::Miner miner(BRENLOW_MINER_EXE, {"-a", "quarn:node", "-s", "127.0.0.1:" + std::to_string(node.port()), "-t", "1"},
                       dir.path);
  auto call = node.accept(std::chrono::seconds(20));
  ASSERT_TRUE(call);
  auto info = call->receive_message();
  ASSERT_TRUE(info && info->has_get_info_request());
  ASSERT_TRUE(call->send_headers());
  QuarndMessage info_response;
  info_response.mutable_get_info_response()->set_server_version("v-test");
  ASSERT_TRUE(call->send(info_response));
  auto notify = call->receive_message();
  ASSERT_TRUE(notify && notify->has_notify_new_block_template_request());
  auto request = call->receive_message();
  ASSERT_TRUE(request && request->has_get_block_template_request());
  EXPECT_EQ(request->get_block_template_request().pay_address(), "quarn:node");

  QuarndMessage response;
  response.mutable_get_block_template_response()->set_is_synced(true);
  *response.mutable_get_block_template_response()->mutable_block() = *testing::easy_block().as_block()->block;
  ASSERT_TRUE(call->send(response));
  auto submitted = call->receive_message(std::chrono::seconds(30));
  ASSERT_TRUE(submitted && submitted->has_submit_block_request());
  testing::expect_valid_proof(WorkTemplate(WorkTemplate::Block(submitted->submit_block_request().block())));
  miner.stop();
  EXPECT_NE(miner.out().find("  Pool: grpc://127.0.0.1:" + std::to_string(node.port()) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace brenlow
