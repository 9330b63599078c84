// The loopback client the native tools share: what one connection sees when
// the server answers, resets, stays silent or is not there, and which
// targets it accepts. Real sockets on loopback; counts and bytes only.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "sys/socket.h"
#include "tests/support/test_support.h"
#include "tools/loopback/client.h"
#include "tools/loopback/target.h"

namespace {

// Accepts one connection on 127.0.0.1 and hands it to `serve`, which closes it.
class OneConnectionServer {
 public:
  // The serving thread starts at once; serve runs only after an accept succeeds and must close the
  // socket itself.
  explicit OneConnectionServer(std::function<void(SysSocket)> serve) {
    listener_ = test::LoopbackListener(&port_);
    EXPECT_NE(listener_, kSysInvalidSocket);
    // serve is copied into the thread, so the caller's function object may go away after the
    // constructor.
    thread_ = std::thread([this, serve] {
      char peer[64];
      int peerPort = 0;
      SysSocket s = SysAccept(listener_, peer, &peerPort);
      if (s == kSysInvalidSocket) return;
      SysSetReceiveTimeout(s, 10000);  // every read below is bounded
      serve(s);
    });
  }
  // Joining first keeps the listener open while the thread may still be waiting in accept.
  ~OneConnectionServer() {
    Join();
    SysCloseSocket(listener_);
  }
  // Waits for the connection's end on the server's side.
  void Join() {
    // The joinable check lets a test call Join itself and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  loopback::Target target() const {
    loopback::Target t;
    std::string error;
    EXPECT_TRUE(loopback::ResolveLoopbackTarget("127.0.0.1", std::to_string(port_), t, error))
        << error;
    return t;
  }

 private:
  SysSocket listener_ = kSysInvalidSocket;
  int port_ = 0;
  std::thread thread_;
};

// Reads until LF, close or time-out.
std::string ReadLine(SysSocket s) {
  // One byte per receive, so no byte after the LF is taken from the socket.
  std::string got;
  char c = 0;
  while (got.find('\n') == std::string::npos && SysRecv(s, &c, 1) == 1) got += c;
  return got;
}

TEST(LoopbackClient, ReadsTheAnswerToTheServersClose) {
  std::string request;
  OneConnectionServer server([&](SysSocket s) {
    request = ReadLine(s);
    SysSend(s, "answer\r\n", 8);
    SysCloseSocket(s);
  });
  loopback::Client client;
  ASSERT_TRUE(client.Connect(server.target(), 5000));
  ASSERT_TRUE(client.SendAll("/W alice\r\n", 5000));
  // reset starts true, so the test shows that ReadToClose clears it on an orderly close.
  bool closed = false, reset = true;
  EXPECT_EQ(client.ReadToClose(10000, &closed, &reset), "answer\r\n");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(reset);
  EXPECT_TRUE(test::WaitFor([&] { return client.PeerClosed(); }));
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  // Joining before reading request makes the server thread's write to it visible here.
  server.Join();
  EXPECT_EQ(request, "/W alice\r\n");
}

TEST(LoopbackClient, TellsAResetFromAnOrderlyClose) {
  OneConnectionServer server([](SysSocket s) {
    ReadLine(s);
    // An abortive close makes the client see a reset rather than an orderly end.
    SysAbortiveClose(s);
  });
  loopback::Client client;
  ASSERT_TRUE(client.Connect(server.target(), 5000));
  ASSERT_TRUE(client.SendAll("\r\n", 5000));
  bool closed = false, reset = false;
  client.ReadToClose(10000, &closed, &reset);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reset);
}

TEST(LoopbackClient, ASilentServerEndsTheReadAtItsBound) {
  OneConnectionServer server([](SysSocket s) {
    ReadLine(s);  // until the client's close
    SysCloseSocket(s);
  });
  loopback::Client client;
  ASSERT_TRUE(client.Connect(server.target(), 5000));
  // The server only reads, so nothing arrives: the 50 ms wait and the bounded read both end empty,
  // without a close.
  EXPECT_FALSE(client.WaitReadable(50));
  bool closed = true;
  EXPECT_EQ(client.ReadToClose(50, &closed), "");
  EXPECT_FALSE(closed);
  EXPECT_FALSE(client.PeerClosed());
  client.ShutdownSend();  // the server's read ends, then it closes
  EXPECT_TRUE(client.WaitReadable(10000));
  EXPECT_TRUE(test::WaitFor([&] { return client.PeerClosed(); }));
}

TEST(LoopbackClient, ARefusedConnectionLeavesNoSocket) {
  loopback::Target target;
  std::string error;
  ASSERT_TRUE(loopback::ResolveLoopbackTarget("127.0.0.1", std::to_string(test::FreePort()),
                                              target, error));
  loopback::Client client;
  // Nothing listens on the free port, so the connect is refused, no socket stays open and a later
  // send fails.
  EXPECT_FALSE(client.Connect(target, 5000));
  EXPECT_FALSE(client.IsOpen());
  EXPECT_FALSE(client.SendAll("x", 100));
}

TEST(LoopbackClient, TheReceiveBufferIsSetBeforeTheConnect) {
  OneConnectionServer server([](SysSocket s) {
    ReadLine(s);
    SysCloseSocket(s);
  });
  loopback::Client small;
  small.SetReceiveBuffer(1024);
  ASSERT_TRUE(small.Connect(server.target(), 5000));
  int size = 0;
  socklen_t length = sizeof size;
  // getsockopt reads the size the kernel applied to the connected socket.
  ASSERT_EQ(getsockopt(small.Fd(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_LE(size, 8192);  // Linux doubles the asked size and keeps a floor
  small.Close();
}

TEST(LoopbackTarget, OnlyThisMachine) {
  loopback::Target t;
  std::string error;
  EXPECT_TRUE(loopback::ResolveLoopbackTarget("127.0.0.1", "79", t, error)) << error;
  EXPECT_EQ(t.text, "127.0.0.1:79");
  // Any 127.x.y.z address counts as loopback, and IPv6 targets are shown in brackets.
  EXPECT_TRUE(loopback::ResolveLoopbackTarget("127.3.2.1", "7979", t, error)) << error;
  EXPECT_EQ(t.text, "127.3.2.1:7979");
  EXPECT_TRUE(loopback::ResolveLoopbackTarget("::1", "79", t, error)) << error;
  EXPECT_EQ(t.text, "[::1]:79");
  // Private, public and IPv4-mapped non-loopback addresses are all refused.
  for (const char* host : {"10.0.0.1", "192.168.1.1", "8.8.8.8", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(loopback::ResolveLoopbackTarget(host, "79", t, error)) << host;
  }
  // The optional last argument is appended to the error message.
  EXPECT_FALSE(loopback::ResolveLoopbackTarget("192.0.2.1", "79", t, error, ": why"));
  EXPECT_EQ(error, "192.0.2.1 is not a loopback address: why");
}

}  // namespace
