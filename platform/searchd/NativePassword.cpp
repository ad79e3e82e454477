/*
 * Makes and checks XOR answers to a login scramble. Both sides compute the same mask from the
 * scramble and the double hash: the client XORs it over the single hash, and the daemon XORs it
 * off again, hashes what is left once more and compares that with its digest. The single hash
 * never has to be stored.
 */
#include "platform/searchd/NativePassword.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <stdexcept>

namespace vesk::searchd {
namespace {

std::string sha1(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

std::string makeScramble() {
  std::string scramble(kScrambleLength, '\0');
  if (::getrandom(scramble.data(), scramble.size(), 0) != static_cast<ssize_t>(scramble.size()))
    throw std::runtime_error("no random bytes for the login scramble");
  // Printable bytes from '!' to '~'.
  for (char& c : scramble) c = static_cast<char>(33 + static_cast<unsigned char>(c) % 94);
  return scramble;
}

std::string passwordDigest(std::string_view password) { return sha1(sha1(password)); }

bool checkNativePassword(std::string_view scramble, std::string_view answer, std::string_view digest) {
  // The loop and the comparison below read 20 bytes of each, so other lengths end here, the empty
  // answer included.
  if (answer.size() != SHA_DIGEST_LENGTH || digest.size() != SHA_DIGEST_LENGTH) return false;
  const std::string mask = sha1(std::string(scramble) + std::string(digest));
  std::string stage1(SHA_DIGEST_LENGTH, '\0');
  for (std::size_t i = 0; i < stage1.size(); ++i) stage1[i] = static_cast<char>(answer[i] ^ mask[i]);
  const std::string candidate = sha1(stage1);
  // The comparison takes the same time wherever the first difference is.
  return CRYPTO_memcmp(candidate.data(), digest.data(), SHA_DIGEST_LENGTH) == 0;
}

std::string nativePasswordAnswer(std::string_view scramble, std::string_view password) {
  // An empty password is answered by no bytes, which checkNativePassword refuses.
  if (password.empty()) return {};
  const std::string stage1 = sha1(password);
  const std::string mask = sha1(std::string(scramble) + sha1(stage1));
  std::string answer(SHA_DIGEST_LENGTH, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(stage1[i] ^ mask[i]);
  return answer;
}

}  // namespace vesk::searchd
