/*
 * Pins down the message, kind and unwrapping of the sign-in errors. A table covers texts and the
 * two kinds; the other tests follow errors through wrappers to the cause, the request id or the
 * duration. One sample OAuthError serves as the cause for the wrapper classes.
 */
#include "agent/pkg/token/errors.h"

#include <gtest/gtest.h>

#include <regex>

namespace agent::token {
namespace {

// The fields are filled before the node is handed to base::Error, since an error is not changed
// once made.
base::Error SomeOAuthError() {
  auto o = std::make_shared<OAuthError>();
  o->Status = 400;
  o->Name = "invalid_grant";
  o->Description = "Unknown or invalid refresh token.";
  o->Origin = base::New("oauth2: cannot fetch token");
  return base::Error(std::move(o));
}

TEST(TokenErrorsTest, TextsAndKinds) {
  base::Error oauth = SomeOAuthError();
  // Plain text shaped like a failed dial; no connection is attempted.
  base::Error cause = base::New("dial tcp 127.0.0.1:1: connect: connection refused");
  // The two flags are independent expectations: the rate limit, server and bare OAuth cases expect
  // both to be false. The server case keeps status 400 because the wrapper class itself does not
  // look at the status; that choice is made during classification.
  struct Case {
    std::string name;
    base::Error err;
    std::string text;
    bool permanent, transport;
  } cases[] = {
      {"permanent", ErrPermanentAuthorization(), "permanent authorization error", true, false},
      {"no organization", ErrNoOrganizationDefined(),
       "unauthorized: current organization is not defined in the user profile", false, false},
      {"rate limit", ErrAuth0RateLimit(), "auth0 global rate limit exceeded", false, false},
      {"oauth", oauth, "[400] invalid_grant: Unknown or invalid refresh token.", false, false},
      {"invalid grant", base::Make<InvalidGrantError>(oauth),
       "permanent authorization error: [400] invalid_grant: Unknown or invalid refresh token.", true, false},
      {"invalid token request", base::Make<InvalidTokenRequestError>(oauth),
       "permanent authorization error: [400] invalid_grant: Unknown or invalid refresh token.", true, false},
      {"server", base::Make<Auth0ServerError>(oauth), "[400] invalid_grant: Unknown or invalid refresh token.", false,
       false},
      {"transport", NewTransportError(cause), cause.Message(), false, true},
      {"wrapped transport", base::Wrap(NewTransportError(cause), "authorize request"),
       "authorize request: " + cause.Message(), false, true},
      {"browser timeout", NewBrowserAuthorizationTimeoutError(std::chrono::minutes(20)),
       "timed out waiting 20m0s for the authorization flow to finish", false, false},
      {"callback", base::Make<CallbackError>("access_denied", "User cancelled"), "access_denied: User cancelled",
       false, false},
      {"no token in store", ErrNoTokenInStore(), "no token found", false, false},
  };
  // Message and kinds are checked on the same value, so the wrapped transport case shows that
  // added text leaves the kind findable.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text) << c.name;
    EXPECT_EQ(IsPermanentAuthorizationError(c.err), c.permanent) << c.name;
    EXPECT_EQ(IsTransportError(c.err), c.transport) << c.name;
  }
}

TEST(TokenErrorsTest, WrappersUnwrapToTheOAuthError) {
  base::Error oauth = SomeOAuthError();
  // The list keeps the three errors alive for the whole loop, so the pointer taken from each stays
  // valid.
  for (const base::Error& e : {base::Make<InvalidGrantError>(oauth), base::Make<InvalidTokenRequestError>(oauth),
                               base::Make<Auth0ServerError>(oauth)}) {
    const auto* o = base::As<OAuthError>(e);
    ASSERT_NE(o, nullptr) << e.Message();
    EXPECT_EQ(o->Status, 400);
    // Matches the very node made above, not merely one with equal fields.
    EXPECT_TRUE(base::Is(e, oauth));
  }
}

TEST(TokenErrorsTest, BrowserFlowErrorCarriesARequestID) {
  base::Error cause = base::Make<CallbackError>("access_denied", "no");
  base::Error e = NewBrowserFlowError(cause);
  const auto* b = base::As<BrowserFlowError>(e);
  ASSERT_NE(b, nullptr);
  // Three random bytes give six lower-case hexadecimal digits; the id differs per run, so its
  // shape is tested and the expected message is built from it.
  EXPECT_TRUE(std::regex_match(b->RequestID, std::regex("[0-9a-f]{6}"))) << b->RequestID;
  EXPECT_EQ(e.Message(), "[" + b->RequestID + "]: browser flow: access_denied: no");
  // The callback error lies two layers down, below the BrowserFlowError and its "browser flow"
  // wrap.
  EXPECT_NE(base::As<CallbackError>(e), nullptr);
}

TEST(TokenErrorsTest, BrowserTimeoutsMatchByDuration) {
  // Wrapped on purpose, so the match must search the chain and then compare the duration.
  base::Error e = base::Wrap(NewBrowserAuthorizationTimeoutError(std::chrono::minutes(20)), "flow");
  EXPECT_TRUE(IsBrowserAuthorizationTimeout(e, std::chrono::minutes(20)));
  EXPECT_FALSE(IsBrowserAuthorizationTimeout(e, std::chrono::minutes(5)));
  EXPECT_FALSE(IsBrowserAuthorizationTimeout(base::New("x"), std::chrono::minutes(20)));
}

}  // namespace
}  // namespace agent::token
