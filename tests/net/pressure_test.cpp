// A full table under pressure: the engine options that make room for a
// newcomer by closing a silent connection, and that keep one address to its
// fair share; and the key an address is counted under.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sys/lock.h"
#include "tests/net/engine_fixture.h"

namespace test {
namespace {

// Holds its connection without answering until the client goes (at most
// 30 s); what the client sends is taken and dropped.
void HoldingThread(CTcpServer*, CSocketClient* client, Buffer* scratch) {
  for (int i = 0; i < 3000 && IsClientAlive(client) && !HasStreamEnded(client); ++i) {
    if (!WaitForClientData(client, 10)) continue;
    SysLockEnter(client->Server->ServerLock);
    GetClientData(client, scratch);
    SysLockLeave(client->Server->ServerLock);
  }
}

struct Holders {
  const char* From;
  int Count;
};

struct PressureCase {
  const char* Name;
  bool MakeRoom;
  bool FairShare;
  int MinSilentMs;
  std::vector<Holders> Held;  // connected in this order
  bool HoldersSpeak;
  const char* Newcomer;
  int EvictedFromFirst;  // how many of the first holder's connections are closed
  bool Admitted;
};

class PressureTest : public EngineTest {
 protected:
  // Fills the table as the case says; the clients in connection order.
  std::vector<std::unique_ptr<LoopbackClient>> Fill(const PressureCase& c, int port) {
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (const Holders& h : c.Held) {
      for (int i = 0; i < h.Count; ++i) {
        held.push_back(std::make_unique<LoopbackClient>());
        EXPECT_TRUE(held.back()->ConnectFrom(h.From, port)) << h.From;
        if (c.HoldersSpeak) EXPECT_TRUE(held.back()->Send("x"));
        EXPECT_TRUE(WaitConnections(static_cast<int>(held.size())));
      }
    }
    if (c.HoldersSpeak) {
      EXPECT_TRUE(WaitFor([&] {
        return Locked([&] {
          for (int i = 0; i < server_.MaxConnections; ++i) {
            if (AtomicLoad(server_.Clients[i].IsConnected) && !server_.Clients[i].HasSpoken) return false;
          }
          return true;
        });
      }));
    }
    return held;
  }
};

TEST_F(PressureTest, FullTableDecidesForTheNewcomer) {
  const PressureCase cases[] = {
      {"options off: refused with code 5", false, false, 0, {{"127.0.0.1", 10}}, false, "127.0.0.2", 0, false},
      {"room made for another address", true, false, 0, {{"127.0.0.1", 10}}, false, "127.0.0.2", 1, true},
      {"both options, another address", true, true, 0, {{"127.0.0.1", 10}}, false, "127.0.0.2", 1, true},
      {"a connection that spoke is never closed", true, true, 0, {{"127.0.0.1", 10}}, true, "127.0.0.2", 0,
       false},
      {"fair share refuses the fullest address", true, true, 0, {{"127.0.0.1", 10}}, false, "127.0.0.1", 0,
       false},
      {"fair share alone makes no room", false, true, 0, {{"127.0.0.1", 10}}, false, "127.0.0.2", 0, false},
      {"room taken from the fullest address", true, true, 0, {{"127.0.0.2", 6}, {"127.0.0.3", 4}}, false,
       "127.0.0.4", 1, true},
      {"below half, the fullest address takes its own", true, true, 0,
       {{"127.0.0.2", 4}, {"127.0.0.3", 3}, {"127.0.0.4", 3}}, false, "127.0.0.2", 1, true},
      {"too young to be closed", true, true, 600000, {{"127.0.0.1", 10}}, false, "127.0.0.2", 0, false},
      {"nothing closed while a slot is free", true, true, 0, {{"127.0.0.1", 9}}, false, "127.0.0.2", 0, true},
  };
  server_.PacketMode = false;
  server_.ClientThread = HoldingThread;
  {
    const int port = StartListening();
    LoopbackClient probe;
    if (!probe.ConnectFrom("127.0.0.3", port)) {
      GTEST_SKIP() << "this system cannot bind a client to 127.0.0.3";
    }
    probe.Close();
    ASSERT_TRUE(WaitConnections(0));
    ASSERT_TRUE(Stop(&server_, true));
  }
  for (const PressureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ErrorLog::Get().Clear();
    server_.MakeRoomForNewcomer = c.MakeRoom;
    server_.FairShareUnderPressure = c.FairShare;
    server_.EvictMinSilentMs = c.MinSilentMs;
    const int port = StartListening();
    {
      std::vector<std::unique_ptr<LoopbackClient>> held = Fill(c, port);
      const std::int32_t id = AtomicLoad(server_.NextClientID);  // the newcomer's
      LoopbackClient newcomer;
      ASSERT_TRUE(newcomer.ConnectFrom(c.Newcomer, port));
      if (c.Admitted) {
        // Admitted: it holds a slot, and stays open.
        EXPECT_TRUE(WaitFor([&] {
          return Locked([&] {
            for (int i = 0; i < server_.MaxConnections; ++i) {
              const CSocketClient& s = server_.Clients[i];
              if (AtomicLoad(s.IsConnected) && !AtomicLoad(s.IsDisconnectPending) &&
                  s.ClientID == id) {
                return true;
              }
            }
            return false;
          });
        }));
        EXPECT_FALSE(newcomer.WaitClosed(50));
      } else {
        EXPECT_TRUE(newcomer.WaitClosed());
        EXPECT_TRUE(WaitFor([&] { return Errors(kErrAcceptTooMany) == 1; }));
      }
      EXPECT_EQ(Errors(kErrEvictedForNewcomer), c.EvictedFromFirst);
      // The oldest of the first holder's connections is the one closed.
      for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        const bool closed = static_cast<int>(i) < c.EvictedFromFirst;
        if (closed) EXPECT_EQ(held[i]->ReadToClose(), "");
        EXPECT_EQ(held[i]->WaitClosed(closed ? 10000 : 0), closed);
      }
      if (c.Admitted) EXPECT_EQ(Errors(kErrAcceptTooMany), 0);
    }
    EXPECT_TRUE(WaitConnections(0));
    ASSERT_TRUE(Stop(&server_, true));
  }
}

TEST_F(PressureTest, ALoneSilentClientIsNeverClosedForANewcomer) {
  // One silent client and newcomers that come and go: a slot is always free.
  server_.PacketMode = false;
  server_.ClientThread = HoldingThread;
  server_.MakeRoomForNewcomer = true;
  server_.FairShareUnderPressure = true;
  const int port = StartListening();
  LoopbackClient silent;
  ASSERT_TRUE(silent.Connect(port));
  ASSERT_TRUE(WaitConnections(1));
  for (int i = 0; i < 20; ++i) {
    LoopbackClient other;
    ASSERT_TRUE(other.Connect(port));
    ASSERT_TRUE(WaitConnections(2));
    // It goes with a close: under Wine a reset that lands while the pump
    // waits in select is at times not reported until the next event.
    other.Close();
    ASSERT_TRUE(WaitConnections(1));
  }
  EXPECT_EQ(Errors(kErrEvictedForNewcomer), 0);
  EXPECT_FALSE(silent.WaitClosed(0));
}

TEST(PeerShareKeyTest, AnAddressIsCountedAsItsHostOrItsSlash64) {
  const struct {
    const char* Address;
    const char* Key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.200", "192.0.2.200"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8:0:0::/64"},
      {"2001:db8:0:0:1::", "2001:db8:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"fe80::1%eth0", "fe80:0:0:0::/64"},
      {"2001:db8:1:2:3:4:192.0.2.1", "2001:db8:1:2::/64"},
      {"not:an:address:zz", "not:an:address:zz"},
  };
  for (const auto& c : cases) {
    char key[64];
    PeerShareKey(c.Address, key);
    EXPECT_STREQ(key, c.Key) << c.Address;
  }
}

}  // namespace
}  // namespace test
