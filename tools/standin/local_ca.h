// The stand-in's own certificate authority, kept in its state folder so that
// a client told to trust it once (WENDREL_TEST_CA_FILE=DIR/ca.pem) keeps
// trusting it, and the server certificate it signs for the loopback names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace wendrel::standin {

struct LocalCa {
    std::filesystem::path ca_file;      // ca.pem
    std::string ca_pem;
    std::filesystem::path cert_file;    // server.pem
    std::filesystem::path key_file;     // server-key.pem
};

// Reuses ca.pem and ca-key.pem in `dir` when they are there and belong
// together, otherwise makes them (keys 0600). The server certificate is made
// again when it is missing, unreadable, not the CA's, or within 30 days of
// its end.
std::expected<LocalCa, std::string> ensure_local_ca(const std::filesystem::path& dir);

}  // namespace wendrel::standin
