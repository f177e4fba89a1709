// A throw-away certificate authority made at test time, and the leaf
// certificates the loopback fakes present. Nothing is checked in.
#pragma once

#include <string>

namespace wendrel::testing {

struct CertPair {
    std::string cert_file;  // PEM
    std::string key_file;   // PEM
};

struct TestPki {
    std::string ca_file;   // PEM of the test CA: trust this
    std::string ca_pem;
    // Signed by the CA, for IP 127.0.0.1 and DNS localhost, people.googleapis.com,
    // oauth2.googleapis.com, www.google.com, accounts.google.com and
    // www.googleapis.com (FakeGoogle and the connectivity probe's hosts are
    // reached by Google's names).
    CertPair loopback;
    CertPair other_name;   // signed by the CA, for DNS wrong.invalid only
    CertPair self_signed;  // for 127.0.0.1 and localhost, but signed by nobody we trust
};

// Made once per process (thread-safe), in a temporary folder removed at exit.
const TestPki& test_pki();

}  // namespace wendrel::testing
