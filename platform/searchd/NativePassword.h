#pragma once
// The native password login: the daemon sends a random 20-byte scramble; the client
// answers SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))). The daemon keeps
// only SHA1(SHA1(password)) and checks the answer against it.

#include <string>
#include <string_view>

namespace vesk::searchd {

inline constexpr std::size_t kScrambleLength = 20;

// A fresh scramble of 20 random printable bytes (no NUL: the handshake carries it as text).
std::string makeScramble();

// SHA1(SHA1(password)), the form the daemon keeps.
std::string passwordDigest(std::string_view password);

// Whether the client's answer to the scramble proves the password behind the digest.
bool checkNativePassword(std::string_view scramble, std::string_view answer, std::string_view digest);

// The client's side, for tests: the answer that proves the password.
std::string nativePasswordAnswer(std::string_view scramble, std::string_view password);

}  // namespace vesk::searchd
