/*
 * Drives real sockets, name lookups and POSIX signals on one thread, over loopback addresses and a
 * local socket pair. Socket events arrive while a test pumps the thread's message queue, so a test
 * starts an operation and then waits in PumpUntil or Await. Peer owns a socket and keeps a string
 * of the events it saw. Letters stay in that string until a test clears them, so waiting for a
 * second event of the same kind needs a clear or another condition first.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "base/byte_order.h"
#include "base/net/physical_socket.h"
#include "base/net/physical_socket_server.h"
#include "base/thread.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace rtc {
namespace {

// Port 0 lets the system pick a free port; tests read it back with GetLocalAddress.
const SocketAddress kAnyPort("127.0.0.1", 0);
// An empty label is refused before any name server is asked.
constexpr char kImpossibleName[] = "no..such..host";

TEST(SocketAddress, PrintsAndClassifiesAndSurvivesTheSystemForm) {
  const struct {
    const char* host;
    const char* text;
    bool loopback, any, unresolved;
  } cases[] = {{"::1", "[::1]:80", true, false, false},
               {"127.9.0.1", "127.9.0.1:80", true, false, false},
               {"10.0.0.127", "10.0.0.127:80", false, false, false},
               {"::ffff:0.0.0.0", "[::ffff:0.0.0.0]:80", false, true, false},
               {"localhost", "localhost:80", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const SocketAddress address(c.host, 80);
    EXPECT_EQ(address.ToString(), c.text);
    EXPECT_EQ(address.IsLoopbackIP(), c.loopback);
    EXPECT_EQ(address.IsAnyIP(), c.any);
    EXPECT_EQ(address.IsUnresolvedIP(), c.unresolved);
    sockaddr_storage storage;
    EXPECT_EQ(address.ToSockAddrStorage(&storage) == 0, c.unresolved);
    EXPECT_EQ(SocketAddressFromSockAddrStorage(storage).value_or(address).ToString(), c.text);
  }
  SocketAddress named("localhost", 1);
  named.SetResolvedIP(IPAddress(AF_INET));
  EXPECT_TRUE(named.IsLoopbackIP());
}

// A socket and a record of its signals, one letter each.
struct Peer : signals::has_slots<> {
  explicit Peer(std::unique_ptr<AsyncSocket> watched) : socket(std::move(watched)) {
    socket->ConnectSignal.connect(this, &Peer::OnEvent<'c'>);
    socket->ReadSignal.connect(this, &Peer::OnEvent<'r'>);
    socket->WriteSignal.connect(this, &Peer::OnEvent<'w'>);
    socket->CloseSignal.connect(this, &Peer::OnClose);
  }
  template <char kLetter>
  void OnEvent(AsyncSocket*) {
    events += kLetter;
    // Destroys the socket from inside its own signal, which the emitting code has to survive. The
    // letter is recorded first, and the default of 0 matches no event.
    if (kLetter == destroy_on) socket.reset();
  }
  void OnClose(AsyncSocket* closed, int error) {
    // Stored before OnEvent, which may destroy the socket, so the error is there once 'x' is seen.
    close_error = error;
    OnEvent<'x'>(closed);
  }

  std::unique_ptr<AsyncSocket> socket;
  std::string events;
  int close_error = -1;
  char destroy_on = 0;
};

class Sockets : public testing::Test {
 protected:
  PhysicalSocketServer& server() {
    // The cast is unchecked and relies on the test thread having been given a
    // PhysicalSocketServer.
    return static_cast<PhysicalSocketServer&>(*thread_->socket_server());
  }

  std::unique_ptr<AsyncSocket> Open(int type) { return server().CreateAsyncSocket(AF_INET, type); }
  std::unique_ptr<AsyncSocket> OpenBound(int type) {
    std::unique_ptr<AsyncSocket> socket = Open(type);
    // A fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(socket->Bind(kAnyPort), 0);
    return socket;
  }

  bool PumpUntil(const std::function<bool()>& condition) {
    // Before each look at the condition the queue is emptied without waiting, since the handlers
    // that change the condition run from these dispatches on the test's own thread.
    return nexo::test::WaitUntil([&] {
      for (Message message; thread_->Get(&message, 0);) thread_->Dispatch(&message);
      return condition();
    });
  }
  bool Await(const Peer& peer, char event) {
    return PumpUntil([&] { return peer.events.find(event) != std::string::npos; });
  }

  Thread* const thread_ = ThreadRegistry::CurrentThread();
};

TEST_F(Sockets, ConnectsByNameExchangesDataAndSeesTheClose) {
  Peer listener(OpenBound(SOCK_STREAM));
  ASSERT_EQ(listener.socket->Listen(1), 0);
  Peer client(Open(SOCK_STREAM));
  const SocketAddress target("localhost", listener.socket->GetLocalAddress().port());
  ASSERT_EQ(client.socket->Connect(target), 0);
  // The first attempt is still under way, so a second is refused without disturbing it.
  EXPECT_EQ(client.socket->Connect(target), -1);
  EXPECT_EQ(client.socket->GetError(), EALREADY);
  ASSERT_TRUE(Await(client, 'w') && Await(listener, 'r'));
  EXPECT_EQ(client.socket->GetState(), Socket::State::kConnected);

  SocketAddress from;
  Peer accepted(listener.socket->Accept(&from));
  EXPECT_EQ(from, client.socket->GetLocalAddress());
  EXPECT_EQ(client.socket->Send(AsBytes("hello")), 5);
  // Closing right after sending must not lose the five bytes.
  client.socket->Close();
  ASSERT_TRUE(Await(accepted, 'r'));
  uint8_t buffer[16];
  EXPECT_EQ(accepted.socket->Recv(buffer), 5);
  // The other end has closed, yet this read says "would block" instead of returning 0: the end of
  // the stream is reported through CloseSignal.
  EXPECT_EQ(accepted.socket->Recv(buffer), -1);
  EXPECT_EQ(accepted.socket->GetError(), EWOULDBLOCK);

  accepted.destroy_on = 'x';
  ASSERT_TRUE(Await(accepted, 'x'));
  EXPECT_EQ(accepted.close_error, 0);
}

TEST_F(Sockets, AFullStreamSignalsWhenItHasRoomAgain) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Peer sender(server().WrapSocket(os::FileDescriptor(ends[0])));
  const std::unique_ptr<AsyncSocket> receiver = server().WrapSocket(os::FileDescriptor(ends[1]));
  // Takes the first 'w' out of the way. Together with the clear below, this makes the last wait
  // depend on a new event, raised once the receiver has drained the stream.
  ASSERT_TRUE(Await(sender, 'w'));
  std::vector<uint8_t> block(65536);
  while (sender.socket->Send(block) > 0) continue;
  EXPECT_EQ(sender.socket->GetError(), EWOULDBLOCK);
  sender.events.clear();
  while (receiver->Recv(block) > 0) continue;
  EXPECT_TRUE(Await(sender, 'w'));

  receiver->Close();
  EXPECT_EQ(sender.socket->Send(block), -1);  // And no SIGPIPE.
}

TEST_F(Sockets, ARefusedConnectionAndAFailedLookupCloseWithTheirErrors) {
  // Bound but not listening, so the system refuses connections to its port.
  const std::unique_ptr<AsyncSocket> deaf = OpenBound(SOCK_STREAM);
  Peer refused(Open(SOCK_STREAM));
  // A refusal may come at once or later through CloseSignal; either is accepted, but a late one
  // must not be preceded by a connect event.
  if (refused.socket->Connect(deaf->GetLocalAddress()) == 0) {
    ASSERT_TRUE(Await(refused, 'x'));
    EXPECT_EQ(refused.events, "x");
    EXPECT_EQ(refused.close_error, ECONNREFUSED);
  } else {
    EXPECT_EQ(refused.socket->GetError(), ECONNREFUSED);
  }

  Peer unknown(Open(SOCK_STREAM));
  ASSERT_EQ(unknown.socket->Connect(SocketAddress(kImpossibleName, 80)), 0);
  ASSERT_TRUE(Await(unknown, 'x'));
  // Lookup errors are negative, unlike errno values such as ECONNREFUSED, so the sign tells the
  // two kinds apart.
  EXPECT_LT(unknown.close_error, 0);
  EXPECT_EQ(unknown.socket->GetError(), unknown.close_error);
  EXPECT_EQ(unknown.socket->GetState(), Socket::State::kClosed);
}

TEST_F(Sockets, ADestroyedResolverSignalsNothing) {
  struct Listener : signals::has_slots<> {
    void OnDone(AsyncResolver*) { FAIL(); }
  } listener;
  auto resolver = std::make_unique<AsyncResolver>();
  resolver->DoneSignal.connect(&listener, &Listener::OnDone);
  ASSERT_TRUE(resolver->Start(SocketAddress("localhost", 1)));
  AsyncResolver::Destroy(std::move(resolver), /*wait=*/true);
  // The finished lookup has left a message in the queue. Dispatching it below must not reach the
  // listener, whose handler fails the test.
  EXPECT_EQ(thread_->DelayToNextMessage(), 0);
  PumpUntil([] { return true; });
}

TEST_F(Sockets, DatagramsCarryTheirSenderAndAReceiverMayDestroyItsSocket) {
  Peer receiver(OpenBound(SOCK_DGRAM));
  const std::unique_ptr<AsyncSocket> sender = OpenBound(SOCK_DGRAM);
  const SocketAddress target = receiver.socket->GetLocalAddress();
  EXPECT_EQ(sender->SendTo(AsBytes("one"), target), 3);
  ASSERT_TRUE(Await(receiver, 'r'));
  uint8_t buffer[16];
  SocketAddress from;
  EXPECT_EQ(receiver.socket->RecvFrom(buffer, &from), 3);
  EXPECT_EQ(from, sender->GetLocalAddress());

  receiver.destroy_on = 'r';
  sender->SendTo(AsBytes("two"), target);
  // The events already hold an 'r' from the first datagram, so the wait looks at the socket
  // itself.
  EXPECT_TRUE(PumpUntil([&] { return receiver.socket == nullptr; }));
}

TEST_F(Sockets, ABrokenDatagramSocketIsReopenedFiveTimesAndLoggedSparingly) {
  // Replaces the system call with a chosen errno, so that failures can be produced at will; 0
  // stands for success.
  struct Breakable : PhysicalSocket {
    using PhysicalSocket::PhysicalSocket;
    ssize_t DoSendTo(std::span<const uint8_t>, const SocketAddress&) override {
      errno = next_error;
      return next_error == 0 ? 0 : -1;
    }
    int next_error = 0;
  };
  nexo::test::ManualClock clock;
  const nexo::test::LogCapture log;
  Breakable socket(&server());
  ASSERT_TRUE(socket.Create(AF_INET, SOCK_DGRAM) && socket.Bind(kAnyPort) == 0);
  const auto send = [&](int error) {
    socket.next_error = error;
    socket.SendTo({}, kAnyPort);
    return socket.GetError();
  };

  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(EPIPE), EPIPE);
  // Ten broken pipes in a row lead to five reopenings and a single logged send error, while the
  // caller still sees EPIPE for each send.
  EXPECT_EQ(log.Count("reuse because of broken pipe127.0.0.1:"), 5);
  EXPECT_EQ(log.Count("sendto("), 1);
  send(0);
  // After a successful send and three seconds the socket is reopened once more, which makes six.
  clock.AdvanceMs(3000);
  send(EPIPE);
  EXPECT_EQ(log.Count("reuse because of broken pipe"), 6);
  // Full system buffers are reported like a full socket, so a caller needs one retry path.
  EXPECT_EQ(send(ENOBUFS), EWOULDBLOCK);
  EXPECT_TRUE(log.Contains("sendto(11)") && log.Contains("sendto(12)"));
}

TEST_F(Sockets, OptionsAreTranslatedOrRefused) {
  const std::unique_ptr<Socket> socket = server().CreateSocket(AF_INET, SOCK_STREAM);
  int value = 0;
  EXPECT_EQ(socket->SetOption(Socket::OPT_NODELAY, 1), 0);
  EXPECT_EQ(socket->GetOption(Socket::OPT_NODELAY, &value), 0);
  // The system may report an enabled flag as any nonzero number, not necessarily 1.
  EXPECT_NE(value, 0);
  EXPECT_EQ(socket->SetOption(Socket::OPT_DSCP, 1), -1);
  EXPECT_EQ(server().CreateSocket(-1, SOCK_STREAM), nullptr);
}

TEST_F(Sockets, SignalsAreHandledInTheWaitNotInTheirOwnContext) {
  // Static because a lambda passed as a plain function pointer cannot capture. It is reset below
  // for repeated runs within one process.
  static int handled;
  handled = 0;
  ASSERT_TRUE(server().SetPosixSignalHandler(SIGUSR1, [](int number) { handled = number; }));
  raise(SIGUSR1);
  // raise() returns after the signal has been delivered, so a 0 here shows that delivery merely
  // noted it and left the handler to the pump.
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(PumpUntil([] { return handled == SIGUSR1; }));
  EXPECT_TRUE(server().SetPosixSignalHandler(SIGUSR1, SIG_DFL));
  // The system lets no process catch or ignore SIGKILL.
  EXPECT_FALSE(server().SetPosixSignalHandler(SIGKILL, SIG_IGN));
}

}  // namespace
}  // namespace rtc
