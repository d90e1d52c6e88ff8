// The key pair and public key of RFC 7748 section 6.1, as hex and as the
// standard Base64 that profiles carry.
#pragma once

#include <string>

#include "awg/test_bytes.h"

namespace zelpor::awg::test {

inline const std::string kAlicePrivateHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline const std::string kAlicePublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
inline const std::string kBobPrivateHex = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
inline const std::string kBobPublicHex = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
inline const std::string kAlicePrivate = base64_of(bytes_of(kAlicePrivateHex));
inline const std::string kBobPublic = base64_of(bytes_of(kBobPublicHex));

}  // namespace zelpor::awg::test
