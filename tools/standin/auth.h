// The authentication service (/prod/auth/…, /prod/api/v1/…) with the consent
// page that stands in for Google's (/consent…), and Google's token endpoint
// (/token) and People API (/v1/people/me). A sign-in's service token is
// signed with the state's key for 3600 s and comes with a refresh token kept
// in the state ("1//standin-…"); Google access tokens ("ya29.standin-…", 3599
// s) live in memory only: after a restart the app gets new ones with its
// refresh token.
#pragma once

#include "service.h"

namespace wendrel::standin::auth {

Reply start(Context& context, const Incoming& in);         // POST /prod/auth/google/start
Reply consent(Context& context, const Incoming& in);       // GET  /consent?state=S
Reply approve(Context& context, const Incoming& in);       // GET  /consent/approve?state=S
Reply deny(Context& context, const Incoming& in);          // GET  /consent/deny?state=S
Reply exchange(Context& context, const Incoming& in);      // POST /prod/auth/google/callback
Reply refresh(Context& context, const Incoming& in);       // POST /prod/auth/google/refresh
Reply verify(Context& context, const Incoming& in);        // POST /prod/api/v1/auth/verify
Reply save_user(Context& context, const Incoming& in);     // POST /prod/api/v1/users
Reply get_user(Context& context, const Incoming& in);      // GET  /prod/api/v1/users/{id}
Reply acknowledge(Context& context, const Incoming& in);   // POST /prod/api/v1/events, /prod/api/v1/sync

Reply google_token(Context& context, const Incoming& in);  // POST /token (refresh grant)
Reply people_me(Context& context, const Incoming& in);     // GET  /v1/people/me

}  // namespace wendrel::standin::auth
