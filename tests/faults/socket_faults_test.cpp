// Socket and thread calls of the engine failing during an exchange: each
// costs at most that connection, is reported where the engine reports it,
// and leaves the server serving with every slot freed.
#include <gtest/gtest.h>

#include <string>

#include "net/errors.h"
#include "sys/fault.h"
#include "tests/faults/finger_server_fixture.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

enum class Outcome {
  Answer,   // the right answer, then the close
  Nothing,  // closed without a byte
  Prefix,   // a non-empty strict prefix of the right answer, then the close
  Held,     // no answer, the connection stays open until the client closes
};

struct SocketFault {
  const char* Name;
  SysFault Point;
  bool PastRequest;  // the client's own send of its request passes first
  Outcome Result;
  int Code;  // the error reported once, or -1 for none
};

class SocketFaultTest : public FingerServerTest {};

TEST_F(SocketFaultTest, EachFailureCostsAtMostItsConnection) {
  const SocketFault faults[] = {
      // The connection stays queued and is accepted in the next cycle.
      {"accept fails", SysFault::Accept, false, Outcome::Answer, kErrAcceptSocket},
      {"peer gone before accept", SysFault::AcceptAborted, false, Outcome::Answer, kErrAcceptPreDisconnect},
      {"client thread not created", SysFault::ThreadCreate, false, Outcome::Held, kErrClientThreadCreate},
      {"thread start event not created", SysFault::EventCreate, false, Outcome::Held, kErrClientThreadCreate},
      {"recv fails", SysFault::Recv, false, Outcome::Nothing, -1},
      {"send fails", SysFault::Send, true, Outcome::Nothing, -1},
      {"send finds no buffers", SysFault::SendNoBufs, true, Outcome::Nothing, kErrBufferFull},
      {"send would block", SysFault::SendWouldBlock, true, Outcome::Answer, -1},
      {"partial send", SysFault::SendPartial, true, Outcome::Prefix, kErrBufferFull},
      {"close fails", SysFault::CloseSocket, false, Outcome::Answer, -1},
  };
  for (const SocketFault& f : faults) {
    SCOPED_TRACE(f.Name);
    const int reportsBefore = f.Code >= 0 ? Errors(f.Code) : 0;
    {
      LoopbackClient client;
      // The request is one send through the same layer, and the server's
      // answer can only follow it: skipping that one call arms the fault for
      // the answer without racing it.
      SysFaultArm(f.Point, f.PastRequest ? 1 : 0, 1);
      ASSERT_TRUE(client.Connect(port_));
      ASSERT_TRUE(client.Send("/W alice\r\n"));
      // The client's own recv and close go through the same layer: they
      // wait until the server has met the fault.
      ASSERT_TRUE(WaitFor([&] { return SysFaultHits(f.Point) == 1; }));
      SysFaultClearAll();

      if (f.Result == Outcome::Held) {
        EXPECT_EQ(client.ReadSome(1, 300), "");
        EXPECT_TRUE(client.IsOpen());
        client.Close();
      } else {
        const std::string answer = client.ReadToClose();
        EXPECT_TRUE(client.WaitClosed(0));
        const std::string expected = Expected("alice");  // the count once this connection was accepted
        switch (f.Result) {
          case Outcome::Answer:
            EXPECT_EQ(answer, expected);
            break;
          case Outcome::Nothing:
            EXPECT_EQ(answer, "");
            break;
          default:
            EXPECT_FALSE(answer.empty());
            EXPECT_LT(answer.size(), expected.size());
            EXPECT_EQ(answer, expected.substr(0, answer.size()));
            break;
        }
      }
    }
    EXPECT_TRUE(WaitAllSlotsFree());
    if (f.Code >= 0) {
      EXPECT_TRUE(WaitFor([&] { return Errors(f.Code) == reportsBefore + 1; })) << Errors(f.Code);
    }
    ExpectServing();
  }
}

}  // namespace
}  // namespace test
