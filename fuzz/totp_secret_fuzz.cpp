// Fuzzes the TOTP request contract and generator on Base32 secrets: the first byte chooses algorithm,
// digits and period, the rest is the secret. Every secret is refused with a QTOTP1002 error or gives a
// code of exactly the asked number of decimal digits, the same for the secret in lower case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/library/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kAlgorithms[] = {"SHA1", "SHA256", "SHA512", "sha1"};
  QarviTotpContractOptions options;
  qarvi_totp_contract_options_init(&options);
  options.algorithm = kAlgorithms[data[0] & 3];
  options.algorithm_length = std::strlen(options.algorithm);
  options.digits = 6 + (data[0] >> 2) % 3;
  options.period_seconds = 1 + (data[0] >> 4);
  options.timestamp_given = true;
  options.timestamp = 1234567890;
  const char* secret = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  char code[9];
  QarviBuiltinError error{};
  if (!qarvi_totp_generate_at(secret, length, &options, code, sizeof code, &error)) {
    if (error.code == nullptr || std::strcmp(error.code, "QTOTP1002") != 0) std::abort();
    return 0;
  }
  if (std::strlen(code) != static_cast<size_t>(options.digits)) std::abort();
  for (size_t i = 0; i < std::strlen(code); ++i)
    if (code[i] < '0' || code[i] > '9') std::abort();
  std::string lower(secret, length);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char again[9];
  if (!qarvi_totp_generate_at(lower.data(), lower.size(), &options, again, sizeof again, &error) ||
      std::strcmp(code, again) != 0)
    std::abort();
  return 0;
}
