/*
 * Checks the mode texts, the restart policy and the change kinds against literal expected answers.
 * Each table test builds its values from a row's text, puts the questions to them and appends the
 * text to a failure so that the row can be found. The rows pin down where the types differ:
 * whether an empty text is private, whether "container:" without a name is valid, and whether
 * letter case matters. The tests share no state.
 */
#include "engine/api/types/container/modes.h"

#include <gtest/gtest.h>

#include "engine/api/types/container/change.h"

namespace engine::api::types::container {
namespace {

// A reference is split at the first colon, so "container:a:b" connects to "a:b". "container" has
// no colon and "containers:x" has another prefix, so both are user-defined names. "container:" is
// still a reference, with an empty target. Case counts: "Host" is a network name and therefore
// private.
TEST(NetworkMode, AnswersEveryQuestion) {
  struct Case {
    const char* mode;
    // The flags overlap: "bridge" is also private, and "mynet" is both private and user-defined.
    bool is_default, bridge, host, none, container, priv, user_defined;
    const char* connected;
    const char* user_name;
    const char* network_name;
  };
  const Case cases[] = {
      {"default", true, false, false, false, false, true, false, "", "", "default"},
      {"bridge", false, true, false, false, false, true, false, "", "", "bridge"},
      {"host", false, false, true, false, false, false, false, "", "", "host"},
      {"none", false, false, false, true, false, true, false, "", "", "none"},
      {"container:abc", false, false, false, false, true, false, false, "abc", "", "container"},
      {"container:", false, false, false, false, true, false, false, "", "", "container"},
      {"container:a:b", false, false, false, false, true, false, false, "a:b", "", "container"},
      {"mynet", false, false, false, false, false, true, true, "", "mynet", "mynet"},
      {"", false, false, false, false, false, true, true, "", "", ""},
      {"container", false, false, false, false, false, true, true, "", "container", "container"},
      {"Host", false, false, false, false, false, true, true, "", "Host", "Host"},
      {"containers:x", false, false, false, false, false, true, true, "", "containers:x", "containers:x"},
  };
  for (const auto& c : cases) {
    NetworkMode m(c.mode);
    EXPECT_EQ(m.IsDefault(), c.is_default) << c.mode;
    EXPECT_EQ(m.IsBridge(), c.bridge) << c.mode;
    EXPECT_EQ(m.IsHost(), c.host) << c.mode;
    EXPECT_EQ(m.IsNone(), c.none) << c.mode;
    EXPECT_EQ(m.IsContainer(), c.container) << c.mode;
    EXPECT_EQ(m.IsPrivate(), c.priv) << c.mode;
    EXPECT_EQ(m.IsUserDefined(), c.user_defined) << c.mode;
    EXPECT_EQ(m.ConnectedContainer(), c.connected) << c.mode;
    EXPECT_EQ(m.UserDefined(), c.user_name) << c.mode;
    EXPECT_EQ(m.NetworkName(), c.network_name) << c.mode;
  }
}

// Empty is a state of its own here, valid but not private, unlike in PidMode. "container:" passes
// Valid although it names no container, so a caller that needs a target must check Container() as
// well.
TEST(IpcMode, AnswersEveryQuestion) {
  struct Case {
    const char* mode;
    bool empty, none, priv, host, shareable, container, valid;
    const char* target;
  };
  const Case cases[] = {
      {"", true, false, false, false, false, false, true, ""},
      {"none", false, true, false, false, false, false, true, ""},
      {"private", false, false, true, false, false, false, true, ""},
      {"host", false, false, false, true, false, false, true, ""},
      {"shareable", false, false, false, false, true, false, true, ""},
      {"container:db", false, false, false, false, false, true, true, "db"},
      {"container:", false, false, false, false, false, true, true, ""},
      {"bogus", false, false, false, false, false, false, false, ""},
      {"HOST", false, false, false, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    IpcMode m(c.mode);
    EXPECT_EQ(m.IsEmpty(), c.empty) << c.mode;
    EXPECT_EQ(m.IsNone(), c.none) << c.mode;
    EXPECT_EQ(m.IsPrivate(), c.priv) << c.mode;
    EXPECT_EQ(m.IsHost(), c.host) << c.mode;
    EXPECT_EQ(m.IsShareable(), c.shareable) << c.mode;
    EXPECT_EQ(m.IsContainer(), c.container) << c.mode;
    EXPECT_EQ(m.Valid(), c.valid) << c.mode;
    EXPECT_EQ(m.Container(), c.target) << c.mode;
  }
}

// IsPrivate means neither host nor a container reference, whether or not the text is known:
// "private" is private yet not valid. "container:" is a reference but fails Valid, because this
// mode needs a name after the colon.
TEST(PidMode, AnswersEveryQuestion) {
  struct Case {
    const char* mode;
    bool priv, host, container, valid;
    const char* target;
  };
  const Case cases[] = {
      {"", true, false, false, true, ""},
      {"host", false, true, false, true, ""},
      {"container:web", false, false, true, true, "web"},
      {"container:", false, false, true, false, ""},
      {"private", true, false, false, false, ""},
  };
  for (const auto& c : cases) {
    PidMode m(c.mode);
    EXPECT_EQ(m.IsPrivate(), c.priv) << c.mode;
    EXPECT_EQ(m.IsHost(), c.host) << c.mode;
    EXPECT_EQ(m.IsContainer(), c.container) << c.mode;
    EXPECT_EQ(m.Valid(), c.valid) << c.mode;
    EXPECT_EQ(m.Container(), c.target) << c.mode;
  }
}

// One table serves both types because they must answer alike. "private" and "HOST" are not "host",
// so they count as private and are still invalid; IsPrivate alone does not show that a mode is
// usable.
TEST(UTSAndUsernsMode, OnlyEmptyAndHostAreValid) {
  struct Case {
    const char* mode;
    bool host, priv, valid;
  };
  const Case cases[] = {
      {"", false, true, true}, {"host", true, false, true}, {"private", false, true, false}, {"HOST", false, true, false}};
  for (const auto& c : cases) {
    UTSMode u(c.mode);
    EXPECT_EQ(u.IsHost(), c.host) << c.mode;
    EXPECT_EQ(u.IsPrivate(), c.priv) << c.mode;
    EXPECT_EQ(u.Valid(), c.valid) << c.mode;
    UsernsMode n(c.mode);
    EXPECT_EQ(n.IsHost(), c.host) << c.mode;
    EXPECT_EQ(n.IsPrivate(), c.priv) << c.mode;
    EXPECT_EQ(n.Valid(), c.valid) << c.mode;
  }
}

// Private must be spelled out here: the empty text answers false to IsPrivate, where UTSMode
// answers true.
TEST(CgroupnsMode, KnowsEmptyPrivateAndHost) {
  struct Case {
    const char* mode;
    bool empty, priv, host, valid;
  };
  const Case cases[] = {{"", true, false, false, true},
                        {"private", false, true, false, true},
                        {"host", false, false, true, true},
                        {"shared", false, false, false, false}};
  for (const auto& c : cases) {
    CgroupnsMode m(c.mode);
    EXPECT_EQ(m.IsEmpty(), c.empty) << c.mode;
    EXPECT_EQ(m.IsPrivate(), c.priv) << c.mode;
    EXPECT_EQ(m.IsHost(), c.host) << c.mode;
    EXPECT_EQ(m.Valid(), c.valid) << c.mode;
  }
}

// Three rows give an empty target. IsContainer and Valid tell them apart: false and true for no
// spec, true and true for "container:", false and false for a path.
TEST(CgroupSpec, AcceptsEmptyOrAContainerReference) {
  struct Case {
    const char* text;
    bool container, valid;
    const char* target;
  };
  const Case cases[] = {{"", false, true, ""},
                        {"container:abc", true, true, "abc"},
                        {"container:", true, true, ""},
                        {"/sys/fs/cgroup", false, false, ""}};
  for (const auto& c : cases) {
    CgroupSpec s(c.text);
    EXPECT_EQ(s.IsContainer(), c.container) << c.text;
    EXPECT_EQ(s.Valid(), c.valid) << c.text;
    EXPECT_EQ(s.Container(), c.target) << c.text;
  }
}

// Being recognised and being valid are separate: "process" and "HyperV" are identified in either
// spelling, yet IsValid accepts only the default, given as an empty text or as "default" in any
// case.
TEST(Isolation, ComparesWithoutCaseAndOnlyDefaultIsValid) {
  struct Case {
    const char* isolation;
    bool is_default, process, hyperv, valid;
  };
  const Case cases[] = {
      {"", true, false, false, true},           {"default", true, false, false, true},
      {"Default", true, false, false, true},    {"DEFAULT", true, false, false, true},
      {"process", false, true, false, false},   {"Process", false, true, false, false},
      {"hyperv", false, false, true, false},    {"HyperV", false, false, true, false},
      {"other", false, false, false, false},
  };
  for (const auto& c : cases) {
    Isolation i(c.isolation);
    EXPECT_EQ(i.IsDefault(), c.is_default) << c.isolation;
    EXPECT_EQ(i.IsProcess(), c.process) << c.isolation;
    EXPECT_EQ(i.IsHyperV(), c.hyperv) << c.isolation;
    EXPECT_EQ(i.IsValid(), c.valid) << c.isolation;
  }
}

// An empty name means the same as "no". Case counts, unlike for Isolation, so "Always" matches no
// policy and all four questions answer false.
TEST(RestartPolicy, NamesTheFourPolicies) {
  struct Case {
    const char* name;
    bool none, always, on_failure, unless_stopped;
  };
  const Case cases[] = {
      {"", true, false, false, false},          {"no", true, false, false, false},
      {"always", false, true, false, false},    {"on-failure", false, false, true, false},
      {"unless-stopped", false, false, false, true}, {"Always", false, false, false, false},
  };
  for (const auto& c : cases) {
    RestartPolicy p{c.name, 0};
    EXPECT_EQ(p.IsNone(), c.none) << c.name;
    EXPECT_EQ(p.IsAlways(), c.always) << c.name;
    EXPECT_EQ(p.IsOnFailure(), c.on_failure) << c.name;
    EXPECT_EQ(p.IsUnlessStopped(), c.unless_stopped) << c.name;
  }
}

TEST(RestartPolicy, IsSameComparesNameAndRetries) {
  const RestartPolicy a{kRestartPolicyOnFailure, 3};
  EXPECT_TRUE(a.IsSame(RestartPolicy{"on-failure", 3}));
  EXPECT_FALSE(a.IsSame(RestartPolicy{"on-failure", 4}));
  EXPECT_FALSE(a.IsSame(RestartPolicy{"always", 3}));
  // Names are compared as written, not by meaning: both policies are IsNone, yet they are not the
  // same. The extra parentheses keep the comma in the braces from splitting the macro's argument.
  EXPECT_FALSE((RestartPolicy{"no", 0}).IsSame(RestartPolicy{"", 0}));
}

// Kinds without a letter, here 3 and 255, give an empty text rather than a failure.
TEST(ChangeType, StringGivesTheKindLetter) {
  EXPECT_EQ(kChangeModify.String(), "C");
  EXPECT_EQ(kChangeAdd.String(), "A");
  EXPECT_EQ(kChangeDelete.String(), "D");
  EXPECT_EQ(ChangeType{3}.String(), "");
  EXPECT_EQ(ChangeType{255}.String(), "");
}

}  // namespace
}  // namespace engine::api::types::container
