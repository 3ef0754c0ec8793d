// Connecting, the component assembly, disconnecting, Dispose and the server's
// notices, through the service override and through fake registration channels.
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "ClientTestSupport.hpp"
#include "client/Identity.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/plc/AnalogOutputCard.hpp"
#include "tessel/plc/PLCManager.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace tessel::test::client {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::DoAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::Optional;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::Truly;

// Lower-case hex groups of 8, 4, 4, 4 and 12 digits. It is used with regex_match, so braces,
// upper-case letters or text around the ID fail the test.
const std::regex kGuidForm("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// Counts an event of the client, with what the client looked like then.
struct Seen {
  // A notice may be handled on a thread other than the test's, so the handler writes and Count()
  // reads under this lock. The flags are read without it, once the call that raised the event has
  // returned.
  std::mutex mutex;
  int count = 0;
  bool connected = false;
  bool components = false;
  std::thread::id thread;

  // The returned handler keeps a plain pointer to this object, so a Seen must outlive its
  // subscription. The tests declare it before the subscription, which destroys it after.
  auto Handler() {
    return [this](api::APIClient& c, const std::shared_ptr<const api::Events::EventArgs>&) {
      std::lock_guard lock(mutex);
      ++count;
      connected = c.IsConnected();
      // True when at least one of the four components is present, so false means that all four
      // were gone when the event was raised.
      components = c.Terminal() || c.IOManager() || c.PLCManager() || c.AnalogOutputCard();
      thread = std::this_thread::get_id();
    };
  }
  int Count() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// ---------------------------------------------------------------- connecting

TEST_F(ClientTest, ConnectRegistersThenBuildsAndFillsTheComponentsInOrder) {
  OptionalString id;
  OptionalString credential;
  // Captures id by reference, because the matcher is built while id is still empty. It compares
  // when a fetch arrives, after RegisterClient has stored the ID; a copy would compare with the
  // empty value.
  const auto sameID = Truly([&](const OptionalString& s) { return s == id; });
  {
    ::testing::InSequence order;
    // Stands first in the sequence because its action fills id, on which the matchers of the later
    // fetches depend.
    EXPECT_CALL(*weighing, RegisterClient(_, Optional(std::string("127.0.0.1")),
                                          Optional(std::string("line 3")), _))
        .WillOnce(DoAll(SaveArg<0>(&id), SaveArg<3>(&credential)));
    // terminal: its setting, each scale's setting, the weight window; then
    // the IO manager, the PLC manager and the analog output card, each with
    // the client ID and on the IO-service override
    EXPECT_CALL(*weighing, GetTerminalSetting(sameID));
    // Scale 1 comes from the terminal setting of the fixture, whose scale numbers are "1". A
    // setting with more numbers would need more expectations here.
    EXPECT_CALL(*weighing, GetScaleSetting(1, sameID));
    EXPECT_CALL(*weighing, GetWeightWindowStatus(sameID));
    EXPECT_CALL(*io, GetIOSetting(sameID));
    EXPECT_CALL(*io, GetPLCCardSettingFromServer(sameID));
    EXPECT_CALL(*io, GetAnalogOutputSetting(sameID));
  }

  ASSERT_TRUE(client->ConnectToServer("line 3"));

  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, kGuidForm)) << *id;
  // Recomputes the credential from the ID, address and description that were sent, so a change to
  // any one of the three without the credential fails here.
  EXPECT_EQ(credential, tessel::client::RegistrationCredential(id, "127.0.0.1", "line 3"));
  // The fixture's assembly observer adds these lines. They show the order in which components were
  // completed, while the sequence above shows the order of the fetches.
  EXPECT_THAT(steps->Lines(), ElementsAre("Terminal filled", "IOManager filled",
                                          "PLCManager filled", "AnalogOutputCard filled"));
  ASSERT_TRUE(client->Terminal() && client->IOManager() && client->PLCManager() &&
              client->AnalogOutputCard());
  EXPECT_EQ(client->Terminal()->Scales()->size(), 1u);
  EXPECT_TRUE(client->Terminal()->WeightWindow());
  EXPECT_TRUE(client->IOManager()->LocalIOBoard(1));
  EXPECT_TRUE(client->PLCManager()->PLCCard());
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ClientTest, AnAbsentDescriptionRegistersAsEmpty) {
  OptionalString id;
  OptionalString credential;
  // An absent description must arrive as a present but empty string, not as an absent value. The
  // credential below is computed over that same empty string, so both sides agree.
  EXPECT_CALL(*weighing, RegisterClient(_, _, Optional(std::string()), _))
      .WillOnce(DoAll(SaveArg<0>(&id), SaveArg<3>(&credential)));
  ASSERT_TRUE(client->ConnectToServer(std::nullopt));
  EXPECT_EQ(credential, tessel::client::RegistrationCredential(id, "127.0.0.1", std::string()));
}

TEST_F(ClientTest, TheHostAddressSettingIsReadAtEveryRegistration) {
  UseFakeChannels([](FakeChannel& channel, int) {
    // The address is compared inside the call, with the setting as it is at that moment. The
    // setting changes after this behaviour is installed, so an address read earlier, say when the
    // client was made, would differ.
    channel.onRegister = [](const auto&, const OptionalString& ip, const auto&, const auto&) {
      EXPECT_EQ(ip, api::OSEnvironment::HostAddress());
    };
  });
  // This setting is static and outlives the client; the fixture's destructor puts the default back
  // so that later tests don't inherit it.
  api::OSEnvironment::SetHostAddress("10.1.2.3");
  ASSERT_TRUE(client->ConnectToServer("d"));
  EXPECT_EQ(api::OSEnvironment().GetIPAddress(), "10.1.2.3");

  // An empty host address fails before anything is sent or dropped.
  api::OSEnvironment::SetHostAddress("");
  // Removes the lines of the successful connection, so that an empty journal afterwards shows that
  // ch1 was not aborted and no new registration was sent.
  journal->Clear();
  EXPECT_THROW(client->ConnectToServer("d"), api::ArgumentNullError);
  EXPECT_TRUE(journal->Lines().empty());
  EXPECT_TRUE(client->IsConnected());
  // The count is still 1: the address is checked before a second channel is even created.
  EXPECT_EQ(ChannelCount(), 1u);
}

TEST_F(ClientTest, ASecondConnectRegistersAgainUnderTheSameIDAndReplacesTheComponents) {
  std::vector<OptionalString> ids;
  UseFakeChannels([&](FakeChannel& channel, int) {
    channel.onRegister = [&](const OptionalString& id, const auto&, const auto&, const auto&) {
      ids.push_back(id);
    };
  });
  ASSERT_TRUE(client->ConnectToServer("first"));
  // Holding the first terminal and PLC manager keeps them alive after the replacement, so they can
  // be compared with the new ones and examined.
  const auto terminal = client->Terminal();
  const auto plc = client->PLCManager();
  ASSERT_TRUE(client->ConnectToServer("second"));

  ASSERT_EQ(ids.size(), 2u);
  // The ID belongs to the client object, not to the connection. The second client below shows the
  // other half: a different object gets a different ID.
  EXPECT_EQ(ids[0], ids[1]);
  // the first registration channel is aborted, not unregistered
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "Abort ch1", "RegisterClient ch2"));
  EXPECT_NE(client->Terminal(), terminal);
  EXPECT_NE(client->PLCManager(), plc);
  EXPECT_TRUE(plc->PLCCard()) << "the earlier components are replaced without Dispose";
  EXPECT_NE(Dispatcher(2), Dispatcher(1)) << "each registration has a dispatcher of its own";

  // This client has no channel factory, so its registration goes to the mock service and adds
  // nothing to the journal.
  auto other = std::make_shared<api::APIClient>("terminal.test", 19001);
  other->SetUnitTestFlag(true);
  other->SetMockAPIService(weighing);
  other->SetMockAPIIOService(io);
  OptionalString otherID;
  EXPECT_CALL(*weighing, RegisterClient(_, _, _, _)).WillOnce(SaveArg<0>(&otherID));
  ASSERT_TRUE(other->ConnectToServer("other"));
  EXPECT_NE(otherID, ids[0]);
}

TEST_F(ClientTest, ConnectNeedsAClientOwnedByASharedPtr) {
  // An object on the stack has no owning shared_ptr. The connection must then fail before
  // RegisterClient is sent, or the server would know a client that was never connected.
  api::APIClient local("terminal.test", 19001);
  local.SetUnitTestFlag(true);
  local.SetMockAPIService(weighing);
  EXPECT_CALL(*weighing, RegisterClient(_, _, _, _)).Times(0);
  EXPECT_THROW(local.ConnectToServer("d"), std::logic_error);
  // Disconnecting has no such need of an owner and still succeeds when there is nothing to undo.
  EXPECT_TRUE(local.DisconnectFromServer());
}

TEST_F(ClientTest, AChannelThatCannotBeCreatedReachesTheCaller) {
  // An error from the factory passes through ConnectToServer as it is, unlike an error from
  // RegisterClient, which is logged and turned into a false result.
  client->SetChannelFactory(
      [](const auto&, auto, auto) -> std::shared_ptr<api::IAPIServiceChannel> {
        throw std::invalid_argument("not an endpoint address");
      });
  EXPECT_CALL(*weighing, RegisterClient(_, _, _, _)).Times(0);
  EXPECT_THROW(client->ConnectToServer("d"), std::invalid_argument);
  EXPECT_FALSE(client->IsConnected());
  // Replaces the throwing factory, since a disconnection creates a temporary channel too and would
  // otherwise throw as well.
  UseFakeChannels();
  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1")) << "no registration channel was made";
}

// ---------------------------------------------------------------- the registration ladder

struct LadderRow {
  // Becomes the last part of the test's name, so it must be unique within its table and contain
  // letters, digits or underscores.
  const char* name;
  // Throws when called, not when the table is built, so a row can be stored and its error raised
  // from inside the service call.
  std::function<void()> raise;
  Level level;
  // A fragment, not the whole message: the tests search for it, so wording around it may change
  // freely.
  const char* messagePart;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the bytes of the struct.
void PrintTo(const LadderRow& row, std::ostream* os) {
  *os << row.name;
}

// For faults where the type of the detail alone selects the message; ArgumentFault below is for
// those whose own text must reach the log.
template <class Detail>
std::function<void()> Typed() {
  return [] { throw TypedFault<Detail>(); };
}

template <class Detail>
std::function<void()> ArgumentFault(const char* serverMessage) {
  // Captures the pointer and not the text, so the argument must live as long as the table; string
  // literals do.
  return [serverMessage] {
    auto detail = std::make_shared<Detail>();
    detail->SetMessage(serverMessage);
    throw api::FaultException<Detail>(detail, "argument fault", "Sender");
  };
}

// Faults with a rung of their own are warnings with a specific text. A typed fault without one,
// such as ScaleNotExist, ends on the same error rung as an untyped fault. The last row throws an
// int, which a handler for std::exception would let through.
const LadderRow kRegistrationLadder[] = {
    {"ArgumentNull", ArgumentFault<api::ArgumentNullException>("Value cannot be null."),
     Level::Warning, "Value cannot be null."},
    {"ArgumentOutOfRange", ArgumentFault<api::ArgumentOutOfRangeException>("Too long."),
     Level::Warning, "Too long."},
    {"ConnectIsIllegal", Typed<W::ConnectIsIllegalExceptionFault>(), Level::Warning, "not legal"},
    {"APIServiceIsUnavailable", Typed<W::APIServiceIsUnavailableExceptionFault>(), Level::Warning,
     "service is not available"},
    {"SDServerNotConnected", Typed<W::SDServerNotConnectedExceptionFault>(), Level::Warning,
     "not connected to its SD server"},
    {"SDServerPerformFailed", Typed<W::SDServerPerformFailedExceptionFault>(), Level::Warning,
     "failed to perform"},
    {"UntypedFault", [] { throw UntypedFault(); }, Level::Error, "answered with a fault"},
    {"UndeclaredTypedFault", Typed<W::ScaleNotExistExceptionFault>(), Level::Error,
     "answered with a fault"},
    {"Communication", [] { throw CommunicationFailure(); }, Level::Warning, "communication"},
    {"Timeout", [] { throw TimeoutFailure(); }, Level::Warning, "in time"},
    {"OtherError", [] { throw std::runtime_error("boom"); }, Level::Warning, "any other error"},
    {"NonStandardError", [] { throw 42; }, Level::Warning, "any other error"},
};

class RegistrationLadder : public ClientTest, public ::testing::WithParamInterface<LadderRow> {};

TEST_P(RegistrationLadder, ARefusedRegistrationIsLoggedOnceAndBuildsNothing) {
  const auto& row = GetParam();
  // The error comes from the registration itself. The two fetches below belong to different
  // components, and neither may be attempted after a refusal.
  EXPECT_CALL(*weighing, RegisterClient(_, _, _, _)).WillOnce(Invoke(row.raise));
  EXPECT_CALL(*weighing, GetTerminalSetting(_)).Times(0);
  EXPECT_CALL(*io, GetIOSetting(_)).Times(0);

  EXPECT_FALSE(client->ConnectToServer("d"));

  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal() || client->IOManager() || client->PLCManager() ||
               client->AnalogOutputCard());
  const auto records = log.Records();
  // Exactly one record: an error logged on its own rung and again further out would make two.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, row.level);
  EXPECT_THAT(records[0].message, HasSubstr("ConnectToServer"));
  EXPECT_THAT(records[0].message, HasSubstr(row.messagePart));
  EXPECT_TRUE(records[0].failure);
}

INSTANTIATE_TEST_SUITE_P(Rungs, RegistrationLadder, ::testing::ValuesIn(kRegistrationLadder),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ClientTest, ARefusedRegistrationKeepsTheEarlierComponentsAndTheNewChannel) {
  UseFakeChannels([](FakeChannel& channel, int index) {
    // Channel 1 carries the first, successful registration, so the refusal meets a client that
    // already has components.
    if (index == 2)
      channel.onRegister = [](const auto&, const auto&, const auto&, const auto&) {
        throw TypedFault<W::ConnectIsIllegalExceptionFault>();
      };
  });
  ASSERT_TRUE(client->ConnectToServer("d"));
  const auto terminal = client->Terminal();
  EXPECT_FALSE(client->ConnectToServer("d"));

  // The old channel was aborted before the new registration was sent, so a refusal leaves the
  // client unconnected although its old components are still there.
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->Terminal(), terminal);
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "Abort ch1", "RegisterClient ch2"));
  // A disconnection still unregisters, then aborts the refused channel.
  journal->Clear();
  // What decides whether to unregister is that a registration channel is held, not IsConnected(),
  // which is false here. Without such a channel nothing is sent, as the next test shows.
  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch3", "Abort ch3", "Abort ch2"));
  EXPECT_FALSE(client->Terminal());
}

// ---------------------------------------------------------------- disconnecting

TEST_F(ClientTest, DisconnectWithoutAConnectionSendsNothing) {
  // The temporary channel is created before it is known whether there is anything to unregister,
  // hence one abort and no UnRegisterClient.
  UseFakeChannels();
  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1"));  // the unused temporary channel
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ClientTest, DisconnectUnregistersOnATemporaryChannelWaitsThenReleasesInOrder) {
  OptionalString id;
  UseFakeChannels([&](FakeChannel& channel, int index) {
    // Channel 1 is the registration channel; any later one is a temporary channel, which must
    // unregister the ID that channel 1 registered.
    if (index == 1)
      channel.onRegister = [&](const OptionalString& i, const auto&, const auto&, const auto&) {
        id = i;
      };
    else
      channel.onUnregister = [&](const OptionalString& i) {
        EXPECT_EQ(i, id);
        return true;
      };
  });
  ASSERT_TRUE(client->ConnectToServer("d"));
  // Keeps the dispatcher alive past the disconnection, so that its subscriber counts can still be
  // read.
  const auto dispatcher = Dispatcher();
  ASSERT_TRUE(dispatcher);
  const auto terminal = client->Terminal();
  journal->Clear();
  steps->Clear();

  // At each disposal, the components disposed so far have let go of the
  // dispatcher and the later ones have not.
  std::vector<std::string> seen;
  // Takes the place of the fixture's observer, so these steps go to seen and not to the steps
  // journal.
  client->SetAssemblyObserver([&](std::string_view step) {
    // One digit per event, in the order terminal, IO manager, PLC manager, analog output card.
    // "Terminal disposed 0111" means that the terminal has no subscription left while the other
    // three have one each; the last step reads 0000.
    seen.push_back(std::string(step) + " " +
                   std::to_string(dispatcher->WeighingDataReceived.SubscriberCount()) +
                   std::to_string(dispatcher->NewIOStatusReached.SubscriberCount()) +
                   std::to_string(dispatcher->PLCSettingChanged.SubscriberCount()) +
                   std::to_string(dispatcher->AnalogOutputSettingChanged.SubscriberCount()));
  });

  EXPECT_TRUE(client->DisconnectFromServer());

  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch2", "Abort ch2", "Abort ch1"));
  // The wait lies between the two aborts: the registration channel stays open for at least 500 ms
  // after the temporary one is gone. The journal was cleared before, so both times belong to this
  // disconnection.
  EXPECT_GE(journal->TimeOf("Abort ch1") - journal->TimeOf("Abort ch2"), 500ms);
  EXPECT_THAT(seen, ElementsAre("Terminal disposed 0111", "IOManager disposed 0011",
                                "PLCManager disposed 0001", "AnalogOutputCard disposed 0000"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal() || client->IOManager() || client->PLCManager() ||
               client->AnalogOutputCard());
  // The terminal held by the test may have no scale list or an empty one after its disposal;
  // either is accepted.
  EXPECT_FALSE(terminal->Scales() && !terminal->Scales()->empty());
  // These two are the client's own subscriptions, which must be released along with those of the
  // components.
  EXPECT_EQ(dispatcher->ServerStopping.SubscriberCount(), 0u);
  EXPECT_EQ(dispatcher->OperatorCancelShutDown.SubscriberCount(), 0u);
  EXPECT_EQ(ChannelCount(), 2u);

  // The aborted registration channel stays referenced: a second
  // disconnection runs every step again.
  journal->Clear();
  seen.clear();
  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch3", "Abort ch3", "Abort ch1"));
  // No component is left from the first disconnection, so the repeated one has nothing to dispose
  // of and reports no step.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ClientTest, WithTheOverrideUnregisteringGoesToTheMockAndTheWaitStillHappens) {
  OptionalString id;
  EXPECT_CALL(*weighing, RegisterClient(_, _, _, _)).WillOnce(SaveArg<0>(&id));
  ASSERT_TRUE(client->ConnectToServer("d"));
  // A false answer must not count as a failure: the disconnection still returns true and releases
  // the components.
  EXPECT_CALL(*weighing, UnRegisterClient(Truly([&](const OptionalString& s) {
    return s == id;
  }))).WillOnce(Return(false));  // the answer is not used
  // Without fake channels there are no journal times, so the whole call is measured. It must take
  // at least the 500 ms of the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal());
}

// Unregistering has no rungs for particular faults: ConnectIsIllegal, a warning at registration,
// is here an error with the general fault text.
const LadderRow kUnregistrationLadder[] = {
    {"UntypedFault", [] { throw UntypedFault(); }, Level::Error, "answered with a fault"},
    {"TypedFault", Typed<W::ConnectIsIllegalExceptionFault>(), Level::Error,
     "answered with a fault"},
    {"Communication", [] { throw CommunicationFailure(); }, Level::Warning, "communication"},
    {"Timeout", [] { throw TimeoutFailure(); }, Level::Warning, "in time"},
    {"OtherError", [] { throw std::runtime_error("boom"); }, Level::Warning, "any other error"},
    {"NonStandardError", [] { throw 42; }, Level::Warning, "any other error"},
};

class UnregistrationLadder : public ClientTest, public ::testing::WithParamInterface<LadderRow> {};

TEST_P(UnregistrationLadder, AFailedUnregistrationKeepsTheConnectionAndItsWatches) {
  const auto& row = GetParam();
  UseFakeChannels([&](FakeChannel& channel, int index) {
    // Fails the first disconnection only. Channels 3 and 4, used by the recovery and by the later
    // disconnection, keep the default success.
    if (index == 2)
      channel.onUnregister = [&](const auto&) -> bool {
        row.raise();
        // Never reached, as every row throws; it is there for the bool return type.
        return true;
      };
  });
  ASSERT_TRUE(client->ConnectToServer("d"));
  const auto terminal = client->Terminal();
  Seen stopping;
  auto sub = client->ServerStopping.Subscribe(stopping.Handler());
  journal->Clear();

  EXPECT_FALSE(client->DisconnectFromServer());

  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->Terminal(), terminal);
  // The temporary channel is aborted even after a failure, but ch1 is not, because the
  // registration still stands.
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch2", "Abort ch2"));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, row.level);
  EXPECT_THAT(records[0].message, HasSubstr("DisconnectFromServer"));
  EXPECT_THAT(records[0].message, HasSubstr(row.messagePart));

  // The fault watch is still armed: the fault is recovered (on ch3).
  log.Clear();
  journal->Clear();
  // Raises the event on this thread, and the journal is read straight after, so the recovery must
  // be finished when Fault() returns.
  Channel(1)->Fault();
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1", "RegisterClient ch3"));
  EXPECT_TRUE(client->IsConnected());
  // So is the stop notice handler: it disconnects (on ch4) and is raised.
  journal->Clear();
  // Sent through the dispatcher of ch1, to which the client still listens although the recovery
  // has moved the registration to ch3.
  Dispatcher()->DoServerStopping("server");
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch4", "Abort ch4", "Abort ch3"));
  EXPECT_EQ(stopping.Count(), 1);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal());
}

INSTANTIATE_TEST_SUITE_P(Rungs, UnregistrationLadder, ::testing::ValuesIn(kUnregistrationLadder),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- Dispose

TEST_F(ClientTest, DisposeDisconnectsOnlyAConnectedClientAndNeverThrows) {
  UseFakeChannels();
  client->Dispose();
  // Dispose looks at the connection first and creates no channel, whereas DisconnectFromServer
  // would have made and aborted a temporary one.
  EXPECT_EQ(ChannelCount(), 0u) << "not connected: nothing happens";

  ASSERT_TRUE(client->ConnectToServer("d"));
  client->Dispose();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal());
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "UnRegisterClient ch2", "Abort ch2", "Abort ch1"));

  // usable again; a disconnection that throws is logged
  ASSERT_TRUE(client->ConnectToServer("d"));
  // Set after connecting, so that the error strikes the temporary channel of the disconnection
  // inside Dispose.
  client->SetChannelFactory(
      [](const auto&, auto, auto) -> std::shared_ptr<api::IAPIServiceChannel> {
        throw std::invalid_argument("not an endpoint address");
      });
  log.Clear();
  EXPECT_NO_THROW(client->Dispose());
  EXPECT_EQ(log.OnlyLevel(), static_cast<int>(Level::Warning));
  // The error came before anything was unregistered or released, so the connection is intact and
  // the next Dispose tries again.
  EXPECT_TRUE(client->IsConnected());

  // also a thrown object that is no std::exception
  client->SetChannelFactory(
      [](const auto&, auto, auto) -> std::shared_ptr<api::IAPIServiceChannel> { throw 7; });
  log.Clear();
  EXPECT_NO_THROW(client->Dispose());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_THAT(records[0].message, HasSubstr("Dispose"));
  EXPECT_THAT(records[0].message, HasSubstr("any other error"));
  EXPECT_TRUE(client->IsConnected());
}

// ---------------------------------------------------------------- server notices

TEST_F(ClientTest, TheStopNoticeDisconnectsThenRaisesServerStopping) {
  UseFakeChannels();
  ASSERT_TRUE(client->ConnectToServer("d"));
  Seen stopping;
  auto sub = client->ServerStopping.Subscribe(stopping.Handler());
  journal->Clear();

  Dispatcher()->DoServerStopping("another client");

  EXPECT_EQ(stopping.Count(), 1);
  // The flags were taken inside the handler, so they show that a subscriber finds the client
  // already disconnected, not merely that it is so by now.
  EXPECT_FALSE(stopping.connected);
  EXPECT_FALSE(stopping.components);
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch2", "Abort ch2", "Abort ch1"));
}

TEST_F(ClientTest, TheStopNoticeRaisesServerStoppingAlsoWhenTheServerNoLongerAnswers) {
  UseFakeChannels([](FakeChannel& channel, int index) {
    // Channel 2 is the temporary channel of the disconnection that the stop notice starts.
    if (index == 2)
      channel.onUnregister = [](const auto&) -> bool { throw CommunicationFailure(); };
  });
  ASSERT_TRUE(client->ConnectToServer("d"));
  Seen stopping;
  auto sub = client->ServerStopping.Subscribe(stopping.Handler());

  Dispatcher()->DoServerStopping(std::nullopt);

  EXPECT_EQ(stopping.Count(), 1);
  // The failed disconnection leaves the client connected. Subscribers to ServerStopping therefore
  // can't rely on finding it disconnected.
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(log.OnlyLevel(), static_cast<int>(Level::Warning));
}

TEST_F(ClientTest, OperatorCancelShutDownIsPassedOn) {
  UseFakeChannels();
  ASSERT_TRUE(client->ConnectToServer("d"));
  int raised = 0;
  auto sub = client->OperatorCancelShutDown.Subscribe(
      [&](api::APIClient& sender, const std::shared_ptr<const api::Events::EventArgs>& e) {
        // The sender must be the client itself, not the dispatcher that delivered the notice.
        EXPECT_EQ(&sender, client.get());
        EXPECT_TRUE(e);
        ++raised;
      });
  Dispatcher()->DoOperatorCancelShutDown("x", true);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(client->IsConnected());
}

// A stand-in service that pushes the stop notice from inside a call of the
// connection's own assembly: handled when the connection is complete.
TEST_F(ClientTest, AStopNoticeDuringConnectOnTheSameThreadIsHandledAfterIt) {
  UseFakeChannels();
  // This fetch follows the registration, so ch1 and its dispatcher already exist. DoAll sends the
  // notice first and then returns the setting, which lets the assembly go on.
  EXPECT_CALL(*weighing, GetTerminalSetting(_))
      .WillOnce(DoAll(Invoke([&](const auto&) { Dispatcher()->DoServerStopping("server"); }),
                      Return(std::make_shared<W::TerminalSetting>())));
  Seen stopping;
  auto sub = client->ServerStopping.Subscribe(stopping.Handler());

  // The result is true because the connection did succeed, although the delayed notice has already
  // ended it by the time the call returns.
  EXPECT_TRUE(client->ConnectToServer("d"));

  EXPECT_EQ(stopping.Count(), 1);
  EXPECT_FALSE(client->IsConnected());
  // The analog output card is the last component built. Had the notice been handled in the middle
  // of the assembly, the card would have been created afterwards and left behind.
  EXPECT_FALSE(client->AnalogOutputCard());
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "UnRegisterClient ch2", "Abort ch2", "Abort ch1"));
}

TEST_F(ClientTest, AStopNoticeDuringConnectOnAnotherThreadWaitsForIt) {
  UseFakeChannels();
  // Declared outside the mock's action so that it can be joined after ConnectToServer. Joining
  // inside the action would deadlock, because the pushed notice waits for the connection that the
  // action is holding up.
  std::thread pusher;
  EXPECT_CALL(*weighing, GetTerminalSetting(_))
      .WillOnce(DoAll(Invoke([&](const auto&) {
                        // The dispatcher is fetched on the connecting thread and the new thread
                        // holds its own reference to it.
                        pusher = std::thread([d = Dispatcher()] { d->DoServerStopping("server"); });
                        // Makes it likely, not certain, that the notice arrives during the
                        // assembly. A late one is handled after the connection and gives the same
                        // results, so timing can't make the test fail.
                        std::this_thread::sleep_for(50ms);  // let it reach the client
                      }),
                      Return(std::make_shared<W::TerminalSetting>())));
  Seen stopping;
  auto sub = client->ServerStopping.Subscribe(stopping.Handler());

  EXPECT_TRUE(client->ConnectToServer("d"));
  // The disconnection, with its wait, runs on the pushing thread; the results below are complete
  // only after this join.
  pusher.join();

  EXPECT_EQ(stopping.Count(), 1);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal());
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "UnRegisterClient ch2", "Abort ch2", "Abort ch1"));
}

}  // namespace
}  // namespace tessel::test::client
