// minisign key pairs made at test time, and signatures made with them, in the
// files' own text formats. The secret key never leaves the process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendrel::testing {

std::string to_base64(std::string_view bytes);

class MinisignSigner {
public:
    MinisignSigner();  // a fresh key pair with a random key id

    // The public-key file, and its base64 (the form the settings hold).
    std::string public_key_file() const;
    std::string public_key_setting() const { return to_base64(public_key_file()); }

    enum class Form { Prehashed, Legacy };
    // A whole .minisig file. `algorithm` overrides the two algorithm bytes.
    std::string sign(std::string_view data, Form form = Form::Prehashed,
                     std::string_view trusted_comment = "timestamp:1767225600\tfile:package",
                     std::string_view algorithm = {}) const;
    // The feed's form: base64 of the file.
    std::string feed_signature(std::string_view data) const { return to_base64(sign(data)); }

    std::array<std::uint8_t, 8> key_id{};

private:
    std::array<std::uint8_t, 32> pk_{};
    std::array<std::uint8_t, 64> sk_{};
};

}  // namespace wendrel::testing
