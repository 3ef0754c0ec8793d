/*
 * Relays TCP connections through a single thread that polls a wake pipe, the listener and both
 * sockets of each connection. Bytes read from one side are queued in the connection and sent when
 * the other side can take them, so a slow reader does not hold up the rest. Arm stores a fault
 * under the mutex and wakes the thread. Silence is applied at the top of the loop; the other
 * faults change the next bytes that come from a server. A connection is dropped as soon as either
 * of its sockets is closed.
 */
#include "FaultProxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

void CloseFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Closes `fd` with a reset (RST) instead of the orderly end (FIN).
void ResetFd(int& fd) {
  if (fd < 0)
    return;
  // Lingering switched on with a time of zero makes close() send a reset.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseFd(fd);
}

// The record type and size field of the sized envelope `bytes` begin with (0x06, then a
// MultiByteInt31 of up to five bytes), or 0 when they begin with none.
std::size_t SizePrefixLength(const std::string& bytes) {
  if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != 0x06)
    return 0;
  // For example 06 80 01: the byte 80 has its high bit set, so the size goes on; 01 ends it at i =
  // 2 and the result is 3. A size cut off by the end of the bytes gives 0.
  for (std::size_t i = 1; i < bytes.size() && i <= 5; ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) == 0)
      return i + 1;
  }
  return 0;
}

}  // namespace

// A descriptor of -1 marks a closed side; the loop in Run removes such a connection at the end of
// its pass.
struct FaultProxy::Connection {
  int client = -1;
  int server = -1;
  std::string toClient, toServer;  // bytes the peer has not taken yet
  bool silenced = false;           // nothing is forwarded any more
};

FaultProxy::FaultProxy(int serverPort) : serverPort_(serverPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  sockaddr_in a = Loopback(0);
  socklen_t length = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Taken before CloseFd, whose close() could overwrite errno.
    const std::string error = std::strerror(errno);
    CloseFd(listener_);
    throw std::runtime_error("fault proxy cannot listen: " + error);
  }
  port_ = ntohs(a.sin_port);
  SetNonBlocking(listener_);
  // Started last, because Run uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
  // The flag is set before the wake-up so that the thread sees it, and the descriptors are closed
  // only after the join, when nothing polls them any more.
  stop_ = true;
  Wake();
  thread_.join();
  CloseFd(listener_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void FaultProxy::Arm(Fault fault) {
  {
    std::lock_guard lock(mutex_);
    armed_ = fault;
    fired_ = false;
  }
  // Without this the thread could sleep in poll for up to 200 ms before it applied Silence.
  Wake();
}

bool FaultProxy::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void FaultProxy::Wake() {
  // The value is irrelevant. The pipe does not block: if it is full the write fails, but the bytes
  // already in it wake the thread anyway.
  const char c = 0;
  (void)!::write(wake_[1], &c, 1);
}

void FaultProxy::Run() {
  std::list<Connection> connections;
  std::vector<char> buffer(64 * 1024);
  std::vector<pollfd> fds;
  std::vector<Connection*> owners;  // per entry of fds: its connection (null: wake, listener)

  // Sends what `fd` takes now of `pending`; false when the peer is gone.
  const auto flush = [](int fd, std::string& pending) {
    while (!pending.empty()) {
      const auto n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // A full socket buffer is no failure: the rest stays in pending and goes out when poll
      // reports room.
      if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
      pending.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  };
  // What the server's `bytes` become under an armed fault; false when the connection ends.
  const auto serverBytes = [&](Connection& c, std::string bytes) {
    if (c.silenced)
      return true;
    Fault fault = Fault::None;
    {
      std::lock_guard lock(mutex_);
      // Silence is left to the main loop, as it does not wait for bytes. Testing and setting
      // fired_ under one lock limits a fault to one hit for each Arm.
      if (armed_ != Fault::None && armed_ != Fault::Silence && !fired_) {
        fault = armed_;
        fired_ = true;
      }
    }
    switch (fault) {
      case Fault::None:
      case Fault::Silence:
        c.toClient += bytes;
        return true;
      case Fault::ResetMidReply:
        c.toClient += bytes.substr(0, bytes.size() / 2);
        // Sent now, because after the reset there is no descriptor left to send the queue on. Of
        // 101 bytes, 50 are queued.
        flush(c.client, c.toClient);
        ResetFd(c.client);
        CloseFd(c.server);
        return false;
      case Fault::HalfClose:
        // Earlier bytes still go out before the FIN; the new ones are never queued.
        flush(c.client, c.toClient);
        ::shutdown(c.client, SHUT_WR);
        c.silenced = true;
        return true;
      case Fault::StallAfterSizePrefix:
        c.toClient += bytes.substr(0, SizePrefixLength(bytes));
        c.silenced = true;
        return true;
      case Fault::Garbage:
        // The length is explicit because the literal contains a zero byte, where a plain C string
        // would end.
        c.toClient += std::string("\xFF\xFE garbage \x00\x01\x02", 14);
        c.silenced = true;
        return true;
      case Fault::OversizedFrame:
        // Four FF bytes give 7 size bits each and 07 gives 3 more, 31 bits all set, which is
        // 2^31-1.
        c.toClient += std::string("\x06\xFF\xFF\xFF\xFF\x07", 6) + std::string(10, 'A');
        c.silenced = true;
        return true;
    }
    return true;
  };

  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      if (armed_ == Fault::Silence && !fired_) {
        fired_ = true;
        for (auto& c : connections)
          c.silenced = true;
      }
    }
    // Rebuilt in each pass: entry 0 is the wake pipe, 1 the listener, and from 2 on each
    // connection has two.
    fds.clear();
    owners.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    owners.push_back(nullptr);
    fds.push_back({listener_, POLLIN, 0});
    owners.push_back(nullptr);
    for (auto& c : connections) {
      // POLLOUT is requested only while bytes are queued; an idle socket is nearly always
      // writable, and poll would return at once without end.
      fds.push_back({c.client, static_cast<short>(POLLIN | (c.toClient.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(&c);
      fds.push_back({c.server, static_cast<short>(POLLIN | (c.toServer.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
      break;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = Loopback(serverPort_);
        if (server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
          // Set after connect, so that the connect above waits for its result.
          SetNonBlocking(client);
          SetNonBlocking(server);
          // The list keeps the pointers in owners valid when it grows; the new connection is
          // polled from the next pass on.
          connections.push_back(Connection{client, server, {}, {}, false});
          ++accepted_;
        } else {
          int s = server, cl = client;
          CloseFd(s);
          CloseFd(cl);
        }
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Connection& c = *owners[i];
      const bool isClient = fds[i].fd == c.client;
      // The connection's other entry may have closed both sockets earlier in this pass.
      if (fds[i].revents == 0 || c.client < 0 || c.server < 0)
        continue;
      bool alive = true;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          alive = false;  // the peer closed: so does the proxy, on both sides
        } else if (n > 0) {
          std::string bytes(buffer.data(), static_cast<std::size_t>(n));
          if (isClient) {
            // A silenced client is still read and its bytes dropped.
            if (!c.silenced)
              c.toServer += bytes;
          } else {
            alive = serverBytes(c, std::move(bytes));
          }
        }
      }
      if (alive && (fds[i].revents & POLLOUT) != 0)
        alive = isClient ? flush(c.client, c.toClient) : flush(c.server, c.toServer);
      if (!alive) {
        if (c.client >= 0)
          flush(c.client, c.toClient);  // what the server sent before it closed
        CloseFd(c.client);
        CloseFd(c.server);
      }
    }
    // Removed only after the loop, because owners points into the list.
    connections.remove_if([](const Connection& c) { return c.client < 0 || c.server < 0; });
  }
  for (auto& c : connections) {
    CloseFd(c.client);
    CloseFd(c.server);
  }
}

}  // namespace tessel::test
