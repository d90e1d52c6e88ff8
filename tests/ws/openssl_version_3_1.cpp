// Preloaded into a test program (LD_PRELOAD), it makes the TLS library
// report the release 3.1.0, one the record take-over is not tested with, so
// that the program runs as it would with that library. The symbol carries
// libcrypto's version (openssl_version_3_1.map), as the program asks for it.
extern "C" __attribute__((visibility("default"))) unsigned long OpenSSL_version_num() { return 0x30100000UL; }
