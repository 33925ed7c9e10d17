// A stratum pool on 127.0.0.1 that accepts every share and names a new, long block hash
// in each verdict, for measuring what the miner keeps of such replies.
// Usage: block_hash_pool [HASH_CHARS] [DIFFICULTY]
// Prints "port N" once listening; on SIGTERM or SIGINT prints "shares N" and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<std::uint64_t> g_shares{0};
std::atomic<std::uint64_t> g_next_hash{0};

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The id of a request line, or -1 when it has none.
long long request_id(const std::string& line) {
  const auto pos = line.find("\"id\":");
  if (pos == std::string::npos) return -1;
  return std::strtoll(line.c_str() + pos + 5, nullptr, 10);
}

void serve(int fd, std::size_t hash_chars, const std::string& difficulty) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::string replies;
    std::size_t start = 0;
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
      const std::string line = buffer.substr(start, end - start);
      start = end + 1;
      const long long id = request_id(line);
      if (line.find("\"mining.subscribe\"") != std::string::npos) {
        replies += "{\"id\":" + std::to_string(id) + ",\"result\":[[[\"mining.notify\",\"ab\"]],\"ab12\",6]}\n";
      } else if (line.find("\"mining.authorize\"") != std::string::npos) {
        replies += "{\"id\":" + std::to_string(id) + ",\"result\":true}\n";
        replies += "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" + difficulty + "]}\n";
        replies += "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"job1\",[1,2,3,4],1700000000]}\n";
      } else if (line.find("\"mining.submit\"") != std::string::npos) {
        g_shares.fetch_add(1);
        std::string hash = std::to_string(g_next_hash.fetch_add(1)) + "-";
        hash.resize(hash_chars, 'b');
        replies += "{\"id\":" + std::to_string(id) + ",\"result\":{\"accepted\":true,\"block_hash\":\"" + hash + "\"}}\n";
      }
    }
    buffer.erase(0, start);
    if (!replies.empty() && !write_all(fd, replies)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t hash_chars = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 48000;
  const std::string difficulty = argc > 2 ? argv[2] : "9.5367431640625e-07";  // 2^-20

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits it; main waits for it

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("block_hash_pool: listen");
    return 1;
  }
  std::printf("port %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::thread([listener, hash_chars, difficulty] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve, fd, hash_chars, difficulty).detach();
    }
  }).detach();

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("shares %llu\n", static_cast<unsigned long long>(g_shares.load()));
  std::fflush(stdout);
  std::_Exit(0);
}
