// The real executable mining for a loopback pool: CPU threads, and the software GPU
// plugin found beside a copy of the executable.
#include <gtest/gtest.h>

#include "app/miner_process.h"
#include "peers/stratum_pool.h"

namespace brenlow {
namespace {

using testing::Miner;
using testing::TempDir;
namespace fs = std::filesystem;

// Logs in, hands out an easy job and waits for a share of it.
void serve_one_job(testing::StratumPool& pool, const std::string& login, const std::string& password) {
  // Shares of an earlier connection may still be queued ahead of the new login.
  auto subscribe = pool.next_line();
  for (int skipped = 0; subscribe && subscribe->find("\"mining.submit\"") != std::string::npos && skipped < 1000;
       ++skipped) {
    subscribe = pool.next_line();
  }
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(*subscribe, R"({"id":0,"method":"mining.subscribe","params":[")" + login + R"(","brenlow-miner/3.0.0"]})");
  auto authorize = pool.next_line();
  ASSERT_TRUE(authorize);
  EXPECT_EQ(*authorize, R"({"id":1,"method":"mining.authorize","params":[")" + login + R"(",")" + password + R"("]})");
  pool.send(R"({"id":0,"result":[[["mining.notify","ab"]],"ab12",4]})" "\n"
            R"({"id":1,"result":true})" "\n"
            R"({"id":null,"method":"mining.set_difficulty","params":[1e-7]})" "\n"
            R"({"id":null,"method":"mining.notify","params":["job1",[1,2,3,4],1700000000]})" "\n");
  auto share = pool.next_line();
  ASSERT_TRUE(share);
  EXPECT_EQ(share->rfind(R"({"id":2,"method":"mining.submit","params":[")" + login + R"(","job1",")", 0), 0u) << *share;
}

TEST(PoolEndToEnd, CpuThreadMinesAShare) {
  TempDir dir;
  testing::StratumPool pool;
  Miner miner(BRENLOW_MINER_EXE,
              {"-a", "quarn:e2e", "--stratum-server", "127.0.0.1", "--stratum-port", std::to_string(pool.port()),
               "--stratum-worker", "w1", "--stratum-password", "s3cret-pw", "-t", "1", "--debug"},
              dir.path);
  serve_one_job(pool, "quarn:e2e.w1", "s3cret-pw");
  // The pool ending the connection ends the client run; the loop connects again.
  pool.close_connection();
  serve_one_job(pool, "quarn:e2e.w1", "s3cret-pw");
  EXPECT_EQ(pool.connections(), 2);
  miner.stop();
  const std::string out = miner.out();
  EXPECT_NE(out.find("  Pool: stratum+tcp://127.0.0.1:" + std::to_string(pool.port()) + "/w1\n"), std::string::npos);
  EXPECT_NE(out.find("Reconnecting...\n"), std::string::npos);
  EXPECT_NE(miner.log().find("Client closed with error: \"Stratum connection closed\"\n"), std::string::npos);
  // The password goes to the pool only: never to the terminal or the log file.
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(miner.log().find("s3cret-pw"), std::string::npos);
}

TEST(PoolEndToEnd, SoftwareGpuPluginMinesAShare) {
  TempDir dir;
  fs::copy_file(BRENLOW_MINER_EXE, dir.path / "brenlow-miner");
  fs::copy_file(BRENLOW_SOFTWARE_GPU_PLUGIN, dir.path / "libquarncuda.so");
  testing::StratumPool pool;
  Miner miner(dir.path / "brenlow-miner",
              {"-a", "quarn:gpu", "--stratum-server", "127.0.0.1", "--stratum-port", std::to_string(pool.port()),
               "--stratum-worker", "g1"},
              dir.path);
  serve_one_job(pool, "quarn:gpu.g1", "x");  // the pool client's password when none is given
  miner.stop();
  const std::string out = miner.out();
  EXPECT_NE(out.find("Launching 0 CPU threads"), std::string::npos) << out;
  EXPECT_NE(out.find("Launching GPU miner for device: SW0."), std::string::npos) << out;
}

}  // namespace
}  // namespace brenlow
