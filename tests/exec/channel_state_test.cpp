// The run's state: when a run is complete, which reports and output still
// count once the channel ended, the phase steps, and which failure the loop
// is told of.
#include "sshexec/exec/channel_state.h"

#include <gtest/gtest.h>

namespace sshexec {
namespace {

TEST(ChannelState, RunCompleteNeedsCloseOrEofWithAnExitReport) {
  struct Case {
    const char* name;
    bool eof;       // the channel's EOF arrived
    bool close;     // the channel's CLOSE arrived
    bool status;    // an exit status arrived (before any CLOSE)
    bool signal;    // an exit signal arrived (before any CLOSE)
    bool complete;  // runComplete()
  };
  const Case cases[] = {
      {"nothing yet", false, false, false, false, false},
      {"EOF alone", true, false, false, false, false},
      {"exit status alone", false, false, true, false, false},
      {"exit signal alone", false, false, false, true, false},
      {"EOF and exit status", true, false, true, false, true},
      {"EOF and exit signal", true, false, false, true, true},
      {"CLOSE alone", false, true, false, false, true},
      {"everything", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelState st;
    if (c.status) st.sawExitStatus(7);
    if (c.signal) st.sawExitSignal("TERM");
    if (c.eof) st.sawEof();
    if (c.close) st.sawClose();
    EXPECT_EQ(st.runComplete(), c.complete);
    EXPECT_EQ(st.exitReported(), c.status || c.signal);
    EXPECT_EQ(st.acceptsOutput(), !c.eof && !c.close);
  }
}

TEST(ChannelState, NoExitReportCountsAfterClose) {
  ChannelState st;
  st.sawClose();
  st.sawExitStatus(3);
  st.sawExitSignal("KILL");
  EXPECT_FALSE(st.exitStatus().has_value());
  EXPECT_FALSE(st.exitSignal().has_value());
  EXPECT_TRUE(st.runComplete());

  ChannelState before;
  before.sawExitStatus(3);
  before.sawExitSignal(nullptr);
  before.sawClose();
  EXPECT_EQ(before.exitStatus(), std::optional<std::uint32_t>(3));
  EXPECT_EQ(before.exitSignal(), std::optional<std::string>(""));
}

TEST(ChannelState, PhasesStepFromRequestingThroughRunningToGrace) {
  ChannelState st;
  EXPECT_EQ(st.phase(), RunPhase::requesting);
  st.granted();
  EXPECT_EQ(st.phase(), RunPhase::running);
  st.sawEof();
  st.sawExitStatus(0);
  st.startGrace();
  EXPECT_EQ(st.phase(), RunPhase::grace);
}

TEST(ChannelState, ACallbackFailureIsReportedBeforeARefusedHostKey) {
  ChannelState st;
  EXPECT_FALSE(st.failure());
  EXPECT_TRUE(st.acceptsOutput());

  const Error refused = Error::make("host key of the key re-exchange refused: changed");
  st.refuseHostKey(refused);
  st.refuseHostKey(Error::make("a later refusal"));
  EXPECT_TRUE(st.hostKeyRefused());
  EXPECT_FALSE(st.acceptsOutput()) << "nothing more from a peer whose host key was refused";
  EXPECT_TRUE(errorIs(st.failure(), refused)) << "the first refusal is kept";
  EXPECT_EQ(st.failure().message(), "host key of the key re-exchange refused: changed");

  st.failInCallback("out of memory");
  EXPECT_EQ(st.failure().message(), "internal failure in the SSH layer: out of memory");
}

}  // namespace
}  // namespace sshexec
